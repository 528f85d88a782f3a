# 16-bit instruction forms for insn_check (real-mode and 16-bit protected
# code): the 16-bit addressing table, operand and address size overrides.
	.text
	.code16
addressing:
	movw (%bx,%si), %ax
	movw (%bx,%di), %ax
	movw (%bp,%si), %ax
	movw (%bp,%di), %ax
	movw (%si), %ax
	movw (%di), %ax
	movw (%bp), %ax
	movw (%bx), %ax
	movw 0x1234, %ax
	movw 0x12(%bx,%si), %cx
	movw -0x80(%bp,%di), %cx
	movw 0x1234(%bp), %cx
	movw 0x1234(%bx,%si), %cx
	movw %ax, %cx
	movl (%eax), %ecx
	movl 0x12(%eax,%ebx,4), %ecx
	movl 0x12345678(,%ebx,2), %ecx
	movw (%esp), %ax
	movw (%ebp), %ax
	leaw 0x12(%bp,%si), %ax
immediates:
	movw $0x1234, %ax
	movl $0x12345678, %eax
	addw $0x1234, (%bx)
	addl $0x12345678, (%bx)
	addw $0x12, 0x1234(%bp)
	testw $0x1234, %ax
	testl $0x12345678, (%si)
	pushw $0x1234
	pushl $0x12345678
	pushw $0x12
	imulw $0x1234, (%bx), %cx
	movb $0x12, (%bx,%si)
	movw 0x1234, %ax
	movb %al, 0x1234
	addr32 movw 0x12345678, %ax
	enter $0x10, $0
	ret $4
	lret $4
	int $0x10
	ljmp $0x1000, $0x1234
	lcall $0xf000, $0xfff0
	ljmpl $0x10, $0x12345678
	xbegin 1f
1:
branches:
	jmp 1f
	jmp branches
	je 1f
	jne branches
	.byte 0x0f, 0x84, 0x00, 0x10		# jz rel16
	call branches
	calll branches
	jmp *%ax
	jmp *(%bx)
	loop 1f
	jcxz 1f
1:	ret
legacy:
	les (%bx), %cx
	lds 0x12(%si), %dx
	lesl (%bx), %ecx
	bound %ax, (%bx)
	pusha
	popal
	push %es
	pop %ds
	.byte 0x40		# inc %ax
	.byte 0x66, 0x40	# inc %eax
	lmsw %ax
	smsw %ax
	smsw (%bx)
	sgdt (%bx)
	sidtl 0x12(%si)
	sldt (%bx)
	str %ax
	lgdt (%bx)
	movl %cr0, %eax
	rep movsw
	movw %es:(%di), %ax
	movw %cs:0x1234, %ax
	lock incw (%bx)
	in $0x60, %al
	out %al, $0x80
	cli
	hlt
	movzbw (%bx), %ax
	movzwl (%bx), %eax
	shlw $3, (%bx)
	btw $3, (%bx)
	shldw $4, %ax, (%bx)
	cmovew (%bx), %ax
	sete (%bx)
	bswap %eax
	cpuid
	fldl (%bx)
	fnstsw %ax
	movups (%bx), %xmm0
	pshufd $0x1b, (%bx,%si), %xmm0
	palignr $3, 0x12(%bp), %xmm0
	crc32w (%bx), %eax
