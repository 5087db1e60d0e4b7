"""Run commands in a guest virtual machine through QV-VMCommand-Native.

    with qvcommand.Channel(target=1) as channel:
        channel.ping()
        code = channel.run(["uname", "-a"], on_output=print)
"""

from ._channel import Channel, RunIterator
from ._errors import QvError
from ._library import Library
from ._status import STATUS
from ._transfer import Completed, TransferError

__all__ = ["Channel", "Completed", "Library", "QvError", "RunIterator", "STATUS", "TransferError"]
