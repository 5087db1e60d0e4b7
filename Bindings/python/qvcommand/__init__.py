"""Run commands in a guest virtual machine through QV-VMCommand-Native.

    with qvcommand.Channel(target=1) as channel:
        channel.ping()
        code = channel.run(["uname", "-a"], on_output=print)
"""

from ._channel import Channel, RunIterator
from ._errors import QvError
from ._library import Library
from ._status import STATUS

__all__ = ["Channel", "Library", "QvError", "RunIterator", "STATUS"]
