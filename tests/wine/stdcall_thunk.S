/* Calls a stdcall function with arguments taken from an array of dwords and
 * tells how far the stack pointer moved across the call.
 *
 *   int vorn_stdcall_thunk(const void *fn, const unsigned *args,
 *                          unsigned count, unsigned *result,
 *                          unsigned *result_high);           (cdecl)
 *
 * args[0] is the first (leftmost) argument; the array is pushed from its end,
 * so a record passed by value is simply its dwords in order. *result gets
 * EAX; *result_high (unless NULL) gets EDX, the upper half of a 64-bit
 * result. The return value is ESP after the call minus ESP before the pushes:
 * 0 when the callee removed exactly its arguments, as stdcall requires,
 * -4 * count for a callee that leaves them (cdecl). ESP is restored either
 * way, so a wrong convention is reported instead of crashing the caller.
 * EBX, ESI, EDI and EBP are the callee's to preserve in both conventions;
 * EDI carries the reference stack pointer across the call. */
    .text
    .globl _vorn_stdcall_thunk
    .p2align 4
_vorn_stdcall_thunk:
    pushl   %ebp
    movl    %esp, %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi

    movl    12(%ebp), %esi          /* args */
    movl    16(%ebp), %ecx          /* count */
    movl    %esp, %edi              /* ESP before the arguments */
    testl   %ecx, %ecx
    jz      2f
1:  pushl   -4(%esi,%ecx,4)         /* last argument first */
    decl    %ecx
    jnz     1b
2:  call    *8(%ebp)

    movl    %esp, %ecx
    subl    %edi, %ecx              /* how far ESP moved */
    movl    %edi, %esp
    movl    24(%ebp), %esi          /* result_high */
    testl   %esi, %esi
    jz      3f
    movl    %edx, (%esi)
3:  movl    20(%ebp), %edx
    movl    %eax, (%edx)
    movl    %ecx, %eax

    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    ret
