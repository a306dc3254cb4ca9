/* What the real-mode part of the real-mode PC test kernel records, as 16-bit words at
 * these offsets from rm_results (realmode_entry.S writes them, realmode_kernel.cpp reports
 * them). */
#pragma once

#define RM_CS 0        /* CS after the far jump into real-address mode */
#define RM_BDA_COM1 2  /* the BIOS data area's COM1 port, read with DS = 0 */
#define RM_IVT08_SEG 4 /* the segment of the firmware's vector 0x08 */
#define RM_IVT15_SEG 6 /* and of its vector 0x15 */
#define RM_SP_BEFORE 8 /* SP before INT 0x60 */
#define RM_SP_IN 10    /* SP in its handler */
#define RM_FLAGS_IN 12 /* FLAGS in its handler */
#define RM_PUSH_IP 14  /* the frame it found: IP, CS, FLAGS */
#define RM_PUSH_CS 16
#define RM_PUSH_FLAGS 18
#define RM_FLAGS_AFTER 20 /* FLAGS after its IRET */
#define RM_INT60_COUNT 22 /* times the handler ran */
#define RM_BIOS_FLAGS 24  /* FLAGS and AX after INT 0x15 with AX 0xBB00 */
#define RM_BIOS_AX 26
#define RM_DE_IP 28 /* the IP a divide error pushed, and its count */
#define RM_DE_COUNT 30
#define RM_UD_IP 32 /* the IP an invalid opcode pushed, and its count */
#define RM_UD_COUNT 34
#define RM_TICKS 36      /* timer interrupts taken by the kernel's own vector 0x08 */
#define RM_TICK_WAITS 38 /* HLTs it took to see three */
#define RM_ISR_FW 40     /* the master 8259A's in-service register after the firmware's */
#define RM_FAR_WORD 44   /* the word read back at 0x1000:0x0010 */
#define RM_SIZE 64
