# 64-bit instruction forms for insn_check that compiled code rarely holds:
# 64-bit immediates and memory offsets, REX with every addressing form,
# address size override, and prefix orders.
	.text
	.code64
	movabsq $0x123456789abcdef0, %rax
	movabsq $0x123456789abcdef0, %r15
	movl $0x12345678, %r8d
	movw $0x1234, %r9w
	movabsq 0x123456789abcdef0, %rax
	movabsb %al, 0x123456789abcdef0
	movabsw 0x123456789abcdef0, %ax
	addr32 movl 0x12345678, %eax
	movq 0x12345678(%rip), %rax
	movq 0x12(%r13), %rax
	movq (%r12), %rax
	movq (%r12,%r13,4), %r14
	movq 0x12345678(,%r12,8), %rax
	movq (%rsp,%r12), %rax
	.byte 0x42, 0x8b, 0x04, 0x20	# index 4 with REX.X: r12
	movl (%eax), %ecx
	movl 0x12(%r8d,%r9d,2), %ecx
	movq $-1, 0x12(%rip)
	addq $0x12345678, %rax
	imulq $0x12345678, (%rax), %r10
	pushq $0x12345678
	pushq $-1
	pushq 0x12(%rip)
	popq (%rax)
	callq *0x12(%rip)
	jmp *%r11
	.byte 0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8	# REX.W wins over 0x66
	lock cmpxchg16b (%rdi)
	swapgs
	rdfsbase %rax
	wrgsbase %r10
	incsspq %rax
	rdsspq %rax
	endbr64
	vpextrq $1, %xmm1, %rax
	vmovq %xmm0, %r8
	andn %rax, %rbx, %rcx
	shlx %r8, (%r9), %r10
	rorx $3, %r12, %r13
	vmovdqu64 (%r8), %zmm16
	vpaddq %zmm17, %zmm18, %zmm19
	vpbroadcastq %rax, %zmm1
	kmovq %rax, %k1
	vpternlogq $0x96, 0x40(%r8,%r9,8), %zmm2, %zmm3
	vcvtusi2sdq %rax, %xmm1, %xmm2
	vmovdqu (%r8,%r9,4), %ymm12
	vgatherdps %ymm0, (%rax,%ymm1,4), %ymm12
	pfadd %mm1, %mm0
	movq %cr8, %rax
	movq %rax, %cr3
	syscall
	sysretq
	iretq
	cqto
	movsxd (%rax), %rcx
	movslq %eax, %r8
	crc32q (%rax), %rcx
	popcntq %rax, %rcx
	xchgq %rax, %r8
	.byte 0xf3, 0x48, 0xa5		# rep movsq
	.byte 0x2e, 0x48, 0x8b, 0x00	# cs override
	.byte 0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0	# fs:0x28
	.byte 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0
	jrcxz 1f
1:	ret
