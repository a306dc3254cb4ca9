/*
 * The guest of the hypervisor benchmark (bench/hvsim_hypervisor_bench.cpp); the benchmark
 * starts each routine by setting EIP to its label and times the stretches between labels.
 * Register contract: none on entry; every routine ends in hv_exit(1).
 */
    .intel_syntax noprefix
    .set HV_EXIT, 1
    .set HV_SET_PAGE_DIRECTORY, 6
    .set HV_INVALIDATE_PAGE, 7
    .set PAGES, 4096              /* 16 MiB: frames 16..32 MiB */
    .set FRAMES, 0x01000000
    .set WINDOW, 0x40000000       /* where the paged loop sees those frames */

    .section .text.start, "ax"
    .globl start
start:
    mov esp, offset stack_top
    jmp done

    .text
/* x_count round trips of operation 0, which only answers -1. */
    .globl bench_calls, calls_done
bench_calls:
    mov esp, offset stack_top
    mov esi, [x_count]
1:  xor eax, eax
    int 0xDE
    dec esi
    jnz 1b
calls_done:
    jmp done

/* Touches every page of 16 MiB once (each a new page), then x_count more passes over the
 * same pages, then invalidates each page, then touches them once more. With x_paged the
 * pages are WINDOW.. through the guest's own tables, otherwise FRAMES.. in the boot view. */
    .globl bench_touch, touch_start, touched, retouched, invalidated, refilled
bench_touch:
    mov esp, offset stack_top
    mov ebp, FRAMES
    cmp dword ptr [x_paged], 0
    je 3f
    xor ecx, ecx
1:  mov eax, ecx
    shl eax, 12
    or eax, 7
    mov [lt + ecx * 4], eax
    lea eax, [ecx + (FRAMES >> 12)]
    shl eax, 12
    or eax, 7
    mov [wt + ecx * 4], eax
    inc ecx
    cmp ecx, 4096
    jb 1b
    xor ecx, ecx
2:  mov eax, ecx
    shl eax, 12
    lea edx, [eax + offset lt + 7]
    mov [pd + ecx * 4], edx
    lea edx, [eax + offset wt + 7]
    mov [pd + (WINDOW >> 22) * 4 + ecx * 4], edx
    inc ecx
    cmp ecx, 4
    jb 2b
    push 0
    mov eax, offset pd
    push eax
    mov eax, HV_SET_PAGE_DIRECTORY
    int 0xDE
    add esp, 8
    mov ebp, WINDOW
3:
touch_start:
    call touch_all
touched:
    mov edi, [x_count]
4:  call touch_all
    dec edi
    jnz 4b
retouched:
    mov ebx, ebp
5:  push ebx
    mov eax, HV_INVALIDATE_PAGE
    int 0xDE
    add esp, 4
    add ebx, 4096
    lea eax, [ebp + PAGES * 4096]
    cmp ebx, eax
    jb 5b
invalidated:
    call touch_all
refilled:
    jmp done

/* One write to every page from EBP up. */
touch_all:
    mov ebx, ebp
    lea edx, [ebp + PAGES * 4096]
1:  inc dword ptr [ebx]
    add ebx, 4096
    cmp ebx, edx
    jb 1b
    ret

done:
    push 1
    mov eax, HV_EXIT
    int 0xDE

    .data
    .globl x_count, x_paged
x_count: .long 1
x_paged: .long 0

    .bss
    .balign 4096
pd: .skip 4096
lt: .skip 16384
wt: .skip 16384
stack: .skip 8192
stack_top:
