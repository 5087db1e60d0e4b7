#!/usr/bin/env python3
"""Shows the fuzz targets catch real faults: each mutant is a copy of the
protocol sources with one fault planted, built into its target; the target
must find it within a minute.

    Fuzz/check_mutants.py <build dir>

The build dir is one configured with QV_FUZZ=ON and built (it supplies the
seeds); mutants are built under <build dir>/Fuzz/mutants/. A mutant whose
source text no longer matches the library is reported as stale.
"""
import concurrent.futures as cf
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, 'Source/Core/VMCommand/Native')
FUZZ = os.path.join(ROOT, 'Fuzz')
if len(sys.argv) != 2:
    sys.exit('usage: check_mutants.py <build dir>')
BUILD = os.path.abspath(sys.argv[1])
SEEDS = os.path.join(BUILD, 'Fuzz/seeds')
HERE = os.path.join(BUILD, 'Fuzz/mutants')
P = 'protocol/'
mutants = [
 ('wrap32', P+'GuestMessageParser.cpp', 'const std::uint64_t declared = MessageSize(message);',
   'const std::uint64_t declared = static_cast<std::uint32_t>(LoadWord(message, OffsetPayloadLength) + HeaderBytes);', 'guest_messages'),
 ('no-nul-room', P+'GuestMessageParser.cpp', 'static_cast<std::size_t>(textLength) + 1', 'static_cast<std::size_t>(textLength)', 'guest_messages'),
 ('no-text-bound', P+'GuestMessageParser.cpp', 'if (textLength > messageBytes - OutputMessageMinBytes) {', 'if (messageBytes == 0) {', 'guest_messages'),
 ('text-bound-off-by-one', P+'GuestMessageParser.cpp', 'if (textLength > messageBytes - OutputMessageMinBytes) {', 'if (textLength > messageBytes - OutputMessageMinBytes + 1) {', 'guest_messages'),
 ('release-before-call', P+'GuestMessageParser.cpp', '''  if (combinedStream && context.onOutput != nullptr) {
    context.onOutput(text);
  }
  HeapBlockRelease(text);''', '''  HeapBlockRelease(text);
  if (combinedStream && context.onOutput != nullptr) {
    context.onOutput(text);
  }''', 'guest_messages'),
 ('leak-other-stream', P+'GuestMessageParser.cpp', '  HeapBlockRelease(text);\n  return combinedStream', '  if (combinedStream) HeapBlockRelease(text);\n  return combinedStream', 'guest_messages'),
 ('no-exit-size-check', P+'GuestMessageParser.cpp', 'if (messageBytes < ExitMessageBytes) {', 'if (messageBytes < FixedMessageBytes) {', 'guest_messages'),
 ('stop-after-exit', P+'GuestMessageParser.cpp', '''    if (status != ERROR_SUCCESS) {
      return status;
    }''', '''    if (status != ERROR_SUCCESS || context.finished) {
      return status;
    }''', 'guest_messages'),
 ('stream-before-copy', P+'GuestMessageParser.cpp', '''  auto* text = static_cast<char*>''', '''  if (LoadWord(message, OffsetOutputStream) != OutputStreamCombined) return ERROR_INVALID_PARAMETER;
  auto* text = static_cast<char*>''', 'guest_messages'),
 ('ping-29', P+'ChannelMessage.cpp', 'bytesRead != FixedMessageBytes', 'bytesRead < FixedMessageBytes', 'ping_answer'),
 ('ping-kind-byte', P+'ChannelMessage.cpp', 'LoadWord(answer, OffsetKind) != KindPong', 'answer[OffsetKind] != KindPong', 'ping_answer'),
 ('run-limit-off-by-one', P+'RunRequest.cpp', 'if (length >= room) {', 'if (length > room) {', 'run_request'),
 ('run-leak-on-fail', P+'RunRequest.cpp', '''  if (size == 0) {
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* request = static_cast<std::uint8_t*>(HeapBlockAllocate(MaxMessageBytes));''', '''  auto* request = static_cast<std::uint8_t*>(HeapBlockAllocate(MaxMessageBytes));
  if (size == 0) {
    return ERROR_BUFFER_OVERFLOW;
  }''', 'run_request'),
 ('run-negative-argc', P+'RunRequest.cpp', 'StoreWord(request, OffsetRunArgc, static_cast<std::uint32_t>(argc));', 'StoreWord(request, OffsetRunArgc, argc < 0 ? 0U : static_cast<std::uint32_t>(argc));', 'run_request'),
 ('run-no-memset', P+'RunRequest.cpp', 'std::memset(request, 0, MaxMessageBytes);', 'std::memset(request, 0, size);', 'run_request'),
 ('run-strlen', P+'RunRequest.cpp', 'const std::uint32_t length = BoundedLength(argv[i], room);', 'const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(argv[i]) < room ? std::strlen(argv[i]) : room);', 'run_request'),
 ('run-bound-plus-one', P+'RunRequest.cpp', 'const std::uint32_t length = BoundedLength(argv[i], room);', 'const std::uint32_t length = BoundedLength(argv[i], room + 1);', 'run_request'),
 ('run-argv-past-argc', P+'RunRequest.cpp', 'for (std::int32_t i = 0; i < argc; ++i) {\n      if (argv[i] == nullptr) {', 'for (std::int32_t i = 0; i <= argc; ++i) {\n      if (argv[i] == nullptr) {', 'run_request'),
 ('run-no-null-check', P+'RunRequest.cpp', '      if (argv[i] == nullptr) {\n        return ERROR_INVALID_PARAMETER;', '      if (argv[i] == nullptr && i == 0) {\n        return ERROR_INVALID_PARAMETER;', 'run_request'),
]
FLAGS='-Wall -Wextra -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all -O1 -g -std=c++17'.split()
SRC={'guest_messages':'FuzzGuestMessages.cpp','ping_answer':'FuzzPingAnswer.cpp','run_request':'FuzzRunRequest.cpp'}
def one(m):
    name,f,old,new,target=m
    d=f'{HERE}/{name}'
    shutil.rmtree(d,ignore_errors=True)
    shutil.copytree(NATIVE, d+'/src')
    p=f'{d}/src/{f}'
    s=open(p).read()
    if old not in s:
        return name, 'stale', '-', []
    open(p,'w').write(s.replace(old,new))
    objs=[]
    for c in ['ChannelMessage','GuestMessageParser','RunRequest']:
        o=f'{d}/{c}.o'
        subprocess.run(['clang++',f'-I{d}/src',*FLAGS,'-w','-fsanitize=fuzzer-no-link,unsigned-integer-overflow','-fno-sanitize-recover=unsigned-integer-overflow','-c',f'{d}/src/protocol/{c}.cpp','-o',o],check=True)
        objs.append(o)
    exe=f'{d}/fuzz'
    subprocess.run(['clang++',f'-I{FUZZ}',f'-I{d}/src',*FLAGS,'-fsanitize=fuzzer',f'{FUZZ}/{SRC[target]}',f'{FUZZ}/FuzzHeap.cpp',*objs,'-o',exe],check=True)
    os.makedirs(d+'/work',exist_ok=True)
    t=time.time()
    r=subprocess.run([exe,'-max_len=8193','-max_total_time=60','-rss_limit_mb=2048',f'-artifact_prefix={d}/',d+'/work',f'{SEEDS}/{target}'],capture_output=True,text=True)
    el=time.time()-t
    why=[l for l in r.stderr.splitlines() if re.search(r'property failed|runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer|out-of-memory',l)][:1]
    return name, 'FOUND' if r.returncode else 'missed', f'{el:.1f}s', why
missed = 0
with cf.ThreadPoolExecutor(6) as ex:
    for res in ex.map(one, mutants):
        missed += res[1] != 'FOUND'
        print(*res, sep=' | ', flush=True)
sys.exit(1 if missed else 0)
