#include "StdcallCall.h"

// cdecl: (function, arguments, count, &delta) -> EAX of the call.
extern "C" std::uint32_t QvCallStdcallRaw(const void* function, const std::uint32_t* arguments,
                                           std::uint32_t count, std::int32_t* stackDelta);

// ESI is callee-saved, so it still holds the stack pointer from before the
// pushes when the call returns, however the callee treated the stack.
asm(R"(
    .text
    .globl _QvCallStdcallRaw
    .def _QvCallStdcallRaw; .scl 2; .type 32; .endef
_QvCallStdcallRaw:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 12(%ebp), %edx
    movl 16(%ebp), %ecx
    movl %esp, %esi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl %esp, %ecx
    subl %esi, %ecx
    movl %esi, %esp
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

StdcallResult CallStdcall(const void* function, const std::uint32_t* arguments, std::uint32_t count) {
  StdcallResult result{};
  result.value = QvCallStdcallRaw(function, arguments, count, &result.stackDelta);
  return result;
}
