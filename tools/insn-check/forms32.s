# 32-bit instruction forms for insn_check: every addressing form, operand
# and address size override, immediates of each kind, the opcodes that are
# prefixes in other modes, and the SIMD encodings.
	.text
	.code32
addressing:
	movl %eax, %ebx
	movl (%eax), %ebx
	movl 0x12(%eax), %ebx
	movl 0x12345678(%eax), %ebx
	movl 0x12345678, %ebx
	movl (%esp), %ebx
	movl 0x12(%esp), %ebx
	movl (%ebp), %ebx
	movl 0x1234(%ebp), %ebx
	movl (%eax,%ecx), %ebx
	movl (%eax,%ecx,4), %ebx
	movl 0x7f(%eax,%ecx,8), %ebx
	movl -0x80(%eax,%ecx,2), %ebx
	movl 0x12345678(%eax,%ecx,2), %ebx
	movl 0x12345678(,%ecx,4), %ebx
	movl (,%ecx,1), %ebx
	movl (%ebp,%esi,2), %ebx
	movl 0x10(%esp,%ebp,1), %ebx
	.byte 0x8b, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12	# SIB, no base, no index
	.byte 0x8b, 0x04, 0x20				# SIB index 4: no index
	movl (%bx,%si), %eax
	movl 0x12(%bp,%di), %eax
	movl 0x1234(%bx), %eax
	movl 0x1234, %eax
	movw (%bx), %ax
	leal 0x12(%eax,%ebx,4), %ecx
	leaw (%bp), %cx
immediates:
	addb $0x12, %al
	addl $0x12345678, %eax
	addw $0x1234, %ax
	addb $0x12, (%eax)
	addl $0x12345678, 0x12(%eax)
	addw $0x1234, 0x1234(%eax,%ebx)
	addl $-1, (%eax)
	subw $0x12, %cx
	cmpl $0x12345678, 0x12345678(,%eax,8)
	testb $0x12, (%eax)
	testl $0x12345678, %ebx
	testw $0x1234, (%ebx)
	testb $1, %al
	testl $0x12345678, %eax
	testw $0x1234, %ax
	movb $0x12, 0x12(%ebx)
	movl $0x12345678, 0x12(%ebx)
	movw $0x1234, (%ebx)
	movl $0x12345678, %esi
	movw $0x1234, %si
	movb $0x12, %dh
	imull $0x12345678, (%eax), %ecx
	imulw $0x1234, %ax, %cx
	imull $0x12, %eax, %ecx
	pushl $0x12345678
	pushw $0x1234
	pushl $0x12
	enter $0x1234, $2
	ret $8
	lret $4
	lret
	int $0x80
	int3
	into
	aam
	aad $10
	inb $0x60, %al
	outl %eax, $0x80
	shll $3, %eax
	rorw $1, (%ebx)
	rcrb %cl, %al
	shldl $4, %eax, (%ebx)
	shrdw %cl, %ax, %bx
	btl $7, (%eax)
	btsw $3, %ax
	xbegin 1f
1:	xabort $0x12
	movl 0x12345678, %eax
	movb %al, 0x12345678
	movw 0x1234, %ax
	addr16 movl 0x1234, %eax
	ljmp $0x10, $0x12345678
	lcall $0x10, $0x12345678
	ljmpw $0x10, $0x1234
	ljmp *(%eax)
	lcall *0x12(%ebx)
branches:
	jmp 1f
	jmp branches
	je 1f
	jne branches
	jecxz 1f
	loop 1f
	call branches
	call *%eax
	call *(%eax)
	jmp *0x12(,%eax,4)
1:	ret
legacy32:
	.byte 0x40		# inc %eax
	.byte 0x4f		# dec %edi
	pusha
	popa
	daa
	aas
	push %es
	pop %ds
	push %cs
	les (%eax), %ecx
	lds 0x12(%ebx), %edx
	lesw (%eax), %cx
	bound %eax, (%ecx)
	boundw %ax, 0x12(%ecx)
	arpl %ax, (%ebx)
	xlat
	cwtl
	cltd
	sahf
	pushf
	popf
	cld
	hlt
	fwait
prefixes:
	lock addl $1, (%eax)
	lock cmpxchgl %ecx, %fs:(%ebx)
	rep movsb
	rep stosl
	repne scasb
	movl %gs:0x10, %eax
	movl %es:(%esi), %eax
	movl %ss:0x12(%ebp), %eax
	movl %cs:(%eax), %eax
	.byte 0x66, 0x66, 0x90
	.byte 0x2e, 0x3e, 0x26, 0x64, 0x8b, 0x00
	.byte 0xf3, 0x66, 0xf2, 0x2e, 0x0f, 0x1f, 0x00
	.byte 0x67, 0x66, 0xc7, 0x07, 0x34, 0x12
	.byte 0x66, 0x67, 0x8b, 0x47, 0x12
	pause
	nopw 0x0(%eax,%eax,1)
	.byte 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00
twobyte:
	sgdt (%eax)
	sidt 0x12(%ebx)
	sldt %eax
	sldt (%ebx)
	str %ecx
	smsw %eax
	smsw (%ecx)
	lgdt (%eax)
	lidt (%eax)
	lldt %ax
	ltr %ax
	verr %ax
	lmsw %ax
	invlpg (%eax)
	xgetbv
	xsetbv
	rdtscp
	monitor
	mwait
	clac
	stac
	vmcall
	lar %ax, %cx
	lsl (%eax), %ecx
	syscall
	sysenter
	clts
	wbinvd
	ud2
	ud1 (%eax), %ecx
	prefetchnta (%eax)
	prefetcht0 0x12(%eax)
	prefetch (%eax)
	prefetchw 0x12(%ebx)
	nopl (%eax)
	movl %cr0, %eax
	movl %eax, %cr3
	movl %dr7, %eax
	wrmsr
	rdtsc
	cpuid
	cmovel (%eax), %ecx
	cmovnew %ax, %cx
	sete %al
	setne (%ebx)
	seto %cl
	btl %eax, (%ebx)
	cmpxchg %ecx, (%edx)
	cmpxchg8b (%eax)
	xadd %eax, (%ebx)
	lss (%eax), %esp
	lfs (%eax), %esi
	lgs (%eax), %edi
	movzbl (%eax), %ecx
	movzwl %ax, %ecx
	movsbw %al, %cx
	movswl (%eax), %edx
	bsf %eax, %ecx
	bsrw (%eax), %cx
	tzcnt %eax, %ecx
	lzcnt (%eax), %ecx
	popcnt %eax, %ecx
	popcntw %ax, %cx
	bswap %edx
	push %fs
	pop %gs
	rsm
	rdrand %eax
	rdseed %ecx
	rdpid %eax
	vmptrld (%eax)
	vmclear (%eax)
	vmxon (%eax)
	vmptrst (%eax)
	vmread %eax, (%ebx)
	vmwrite (%ebx), %eax
	invept (%eax), %ecx
	invpcid (%eax), %ecx
	fxsave (%eax)
	fxrstor (%eax)
	ldmxcsr (%eax)
	stmxcsr 0x12(%eax)
	xsave (%eax)
	xrstor (%eax)
	xsaveopt (%eax)
	xsavec (%eax)
	xsaves (%eax)
	xrstors (%eax)
	clflush (%eax)
	clflushopt (%eax)
	clwb (%eax)
	lfence
	mfence
	sfence
	movbe (%eax), %ecx
	movbew %ax, (%ebx)
	crc32b %al, %ecx
	crc32w (%eax), %ecx
	crc32l %eax, %ecx
	movnti %eax, (%ebx)
	adcx %eax, %ecx
	adox (%eax), %ecx
	endbr32
	rdsspd %eax
	incsspd %eax
	movdiri %eax, (%ebx)
	movdir64b (%eax), %ecx
x87:
	fld1
	fldl (%eax)
	fstps 0x12(%ebx)
	faddp %st, %st(1)
	fimull (%eax)
	fnstcw (%esp)
	fldcw 2(%esp)
	finit
	fnstsw %ax
	fxch %st(3)
	fisttpl (%eax)
	frstor (%eax)
	fbld (%eax)
mmx_sse:
	emms
	movq (%eax), %mm0
	movd %eax, %mm1
	paddb %mm1, %mm2
	pshufw $0x1b, %mm0, %mm1
	psrlw $3, %mm0
	psrad $3, %mm1
	psllq $3, %mm2
	pinsrw $2, %eax, %mm0
	pextrw $1, %mm0, %eax
	maskmovq %mm1, %mm0
	movntq %mm0, (%eax)
	movups (%eax), %xmm0
	movupd %xmm1, (%eax)
	movss 0x12(%eax), %xmm2
	movsd %xmm2, (%eax,%ebx,8)
	movlps (%eax), %xmm0
	movhlps %xmm1, %xmm0
	movlpd (%eax), %xmm0
	movsldup %xmm1, %xmm0
	movddup (%eax), %xmm0
	movhps (%eax), %xmm0
	movshdup %xmm1, %xmm0
	unpcklps %xmm1, %xmm0
	unpckhpd (%eax), %xmm0
	movaps %xmm1, %xmm0
	movapd (%eax), %xmm1
	cvtpi2ps %mm0, %xmm1
	cvtsi2ss %eax, %xmm1
	cvtsi2sdl (%eax), %xmm1
	cvttss2si %xmm0, %eax
	cvtsd2si (%eax), %eax
	cvtps2pi %xmm0, %mm1
	movntps %xmm0, (%eax)
	ucomiss %xmm1, %xmm0
	comisd (%eax), %xmm0
	movmskps %xmm0, %eax
	sqrtss %xmm1, %xmm0
	rsqrtps %xmm1, %xmm0
	rcpss %xmm1, %xmm0
	andps %xmm1, %xmm0
	xorpd (%eax), %xmm0
	addss %xmm1, %xmm0
	mulsd (%eax), %xmm0
	cvtps2pd %xmm1, %xmm0
	cvtsd2ss %xmm1, %xmm0
	cvtdq2ps %xmm1, %xmm0
	cvttps2dq %xmm1, %xmm0
	cvtps2dq %xmm1, %xmm0
	subps %xmm1, %xmm0
	minsd %xmm1, %xmm0
	divpd %xmm1, %xmm0
	maxss %xmm1, %xmm0
	punpcklbw %xmm1, %xmm0
	packssdw (%eax), %xmm0
	punpcklqdq %xmm1, %xmm0
	punpckhqdq %xmm1, %xmm0
	movd %eax, %xmm0
	movdqa (%eax), %xmm0
	movdqu %xmm1, (%eax)
	pshufd $0x1b, %xmm1, %xmm0
	pshufhw $0x1b, (%eax), %xmm0
	pshuflw $0x1b, %xmm1, %xmm0
	psrlw $3, %xmm0
	psrad $3, %xmm1
	psrldq $3, %xmm2
	pslldq $3, %xmm2
	psllq $3, %xmm2
	pcmpeqb %xmm1, %xmm0
	haddpd %xmm1, %xmm0
	hsubps (%eax), %xmm0
	movd %xmm0, %eax
	movq %xmm1, %xmm0
	cmpps $3, %xmm1, %xmm0
	cmpsd $3, (%eax), %xmm0
	pinsrw $3, (%eax), %xmm0
	pextrw $3, %xmm0, %eax
	shufps $0x1b, %xmm1, %xmm0
	shufpd $1, %xmm1, %xmm0
	addsubpd %xmm1, %xmm0
	addsubps %xmm1, %xmm0
	psrlq %xmm1, %xmm0
	movq %xmm0, (%eax)
	movq2dq %mm0, %xmm1
	movdq2q %xmm1, %mm0
	pmovmskb %xmm0, %eax
	pminub %xmm1, %xmm0
	cvttpd2dq %xmm1, %xmm0
	cvtdq2pd %xmm1, %xmm0
	cvtpd2dq %xmm1, %xmm0
	movntdq %xmm0, (%eax)
	lddqu (%eax), %xmm0
	maskmovdqu %xmm1, %xmm0
	psubq %xmm1, %xmm0
	pshufb %xmm1, %xmm0
	pshufb %mm1, %mm0
	phaddw (%eax), %xmm0
	pmulhrsw %xmm1, %xmm0
	pabsd %xmm1, %xmm0
	pblendvb %xmm0, %xmm1, %xmm2
	blendvps %xmm0, (%eax), %xmm2
	ptest %xmm1, %xmm0
	pmovsxbw %xmm1, %xmm0
	pmovzxdq (%eax), %xmm0
	pmuldq %xmm1, %xmm0
	pcmpeqq %xmm1, %xmm0
	movntdqa (%eax), %xmm0
	packusdw %xmm1, %xmm0
	pcmpgtq %xmm1, %xmm0
	pminsb %xmm1, %xmm0
	pmaxud %xmm1, %xmm0
	pmulld %xmm1, %xmm0
	phminposuw %xmm1, %xmm0
	aesenc %xmm1, %xmm0
	aesdeclast (%eax), %xmm0
	aesimc %xmm1, %xmm0
	aeskeygenassist $1, %xmm1, %xmm0
	pclmulqdq $0x11, %xmm1, %xmm0
	sha1rnds4 $1, %xmm1, %xmm0
	sha1nexte %xmm1, %xmm0
	sha256rnds2 %xmm0, %xmm1, %xmm2
	sha256msg1 (%eax), %xmm0
	gf2p8mulb %xmm1, %xmm0
	gf2p8affineqb $1, %xmm1, %xmm0
	roundps $1, %xmm1, %xmm0
	roundsd $1, (%eax), %xmm0
	blendps $1, %xmm1, %xmm0
	pblendw $1, %xmm1, %xmm0
	palignr $3, %xmm1, %xmm0
	palignr $3, %mm1, %mm0
	pextrb $1, %xmm0, %eax
	pextrd $1, %xmm0, (%eax)
	extractps $1, %xmm0, %eax
	pinsrb $1, %eax, %xmm0
	insertps $1, %xmm1, %xmm0
	pinsrd $1, (%eax), %xmm0
	dpps $1, %xmm1, %xmm0
	mpsadbw $1, %xmm1, %xmm0
	pcmpestri $1, %xmm1, %xmm0
	pcmpistrm $1, (%eax), %xmm0
threednow:
	femms
	pfadd %mm1, %mm0
	pfmul (%eax), %mm1
	pi2fd 0x12(%ebx), %mm2
	pfrcpit2 %mm3, %mm4
	pavgusb %mm1, %mm0
avx:
	vzeroupper
	vzeroall
	vaddps %ymm1, %ymm2, %ymm3
	vaddsd (%eax), %xmm1, %xmm2
	vmovdqu (%eax), %ymm0
	vmovdqa %ymm0, 0x12(%ebx)
	vmovups %xmm0, 0x12345678(%eax,%ecx,4)
	vpxor %ymm1, %ymm2, %ymm3
	vpshufb %ymm1, %ymm2, %ymm3
	vpcmpeqb (%eax), %ymm1, %ymm2
	vpmovmskb %ymm1, %eax
	vpbroadcastd %xmm0, %ymm1
	vpbroadcastb (%eax), %ymm1
	vbroadcastss (%eax), %ymm0
	vinserti128 $1, %xmm1, %ymm2, %ymm3
	vextractf128 $1, %ymm1, (%eax)
	vperm2i128 $0x20, %ymm1, %ymm2, %ymm3
	vpermq $0x1b, %ymm1, %ymm2
	vpblendd $3, %ymm1, %ymm2, %ymm3
	vblendvps %ymm0, %ymm1, %ymm2, %ymm3
	vpsrldq $3, %ymm1, %ymm2
	vpsllw $3, %ymm1, %ymm2
	vpsrad $3, %xmm1, %xmm2
	vpshufd $0x1b, %ymm1, %ymm2
	vpalignr $3, %ymm1, %ymm2, %ymm3
	vptest %ymm1, %ymm2
	vtestps %ymm1, %ymm2
	vpermilps $1, %ymm1, %ymm2
	vmaskmovps (%eax), %ymm1, %ymm2
	vpgatherdd %ymm0, (%eax,%ymm1,4), %ymm2
	vgatherqpd %xmm0, 0x12(%eax,%xmm1,8), %xmm2
	vfmadd132ps %ymm1, %ymm2, %ymm3
	vfmadd213sd (%eax), %xmm1, %xmm2
	vfnmsub231ps %ymm1, %ymm2, %ymm3
	vcvtph2ps %xmm1, %ymm2
	vcvtps2ph $1, %ymm1, %xmm2
	vldmxcsr (%eax)
	vstmxcsr (%eax)
	vpsllvd %ymm1, %ymm2, %ymm3
	vpmaskmovd (%eax), %ymm1, %ymm2
	vaesenc %ymm1, %ymm2, %ymm3
	vpclmulqdq $0x11, %ymm1, %ymm2, %ymm3
	vcvtsi2sd %eax, %xmm1, %xmm2
	vcvttsd2si %xmm1, %eax
	vpinsrd $1, %eax, %xmm1, %xmm2
	vpextrd $1, %xmm1, %eax
	vpcmpistri $1, %xmm1, %xmm2
	vmovd %xmm0, (%eax)
	vmovq %xmm0, %xmm1
	vpdpbusd %ymm1, %ymm2, %ymm3
bmi:
	andn %eax, %ebx, %ecx
	andn (%eax), %ebx, %ecx
	bextr %eax, %ebx, %ecx
	blsr %eax, %ebx
	blsmsk (%eax), %ebx
	blsi %eax, %ebx
	bzhi %eax, %ebx, %ecx
	pext %eax, %ebx, %ecx
	pdep (%eax), %ebx, %ecx
	mulx %eax, %ebx, %ecx
	sarx %eax, %ebx, %ecx
	shlx %eax, (%ebx), %ecx
	shrx %eax, %ebx, %ecx
	rorx $3, %eax, %ebx
avx512:
	vpaddd %zmm1, %zmm2, %zmm3
	vpaddd %zmm1, %zmm2, %zmm3{%k1}{z}
	vpaddd (%eax){1to16}, %zmm2, %zmm3
	vmovdqu64 0x40(%eax), %zmm0
	vmovdqu8 %zmm1, (%eax)
	vmovdqu16 (%eax), %ymm1
	vmovdqa32 %xmm1, %xmm2{%k2}
	vpternlogd $0x96, %zmm1, %zmm2, %zmm3
	vpcmpeqb (%eax), %zmm1, %k1
	vpcmpub $1, %zmm1, %zmm2, %k3
	vpcmpd $1, %zmm1, %zmm2, %k3
	vptestmb %zmm1, %zmm2, %k1
	vptestnmd %zmm1, %zmm2, %k1
	vpminub %zmm1, %zmm2, %zmm3
	vpbroadcastb %eax, %zmm1
	vpbroadcastq (%eax), %zmm1
	vpmovwb %zmm1, %ymm2
	vpmovusqb %zmm1, %xmm2
	vpmovm2b %k1, %zmm1
	vpmovb2m %zmm1, %k1
	vpcompressd %zmm1, (%eax){%k1}
	vpexpandq (%eax), %zmm1{%k1}
	vpermt2d %zmm1, %zmm2, %zmm3
	vpermi2q %zmm1, %zmm2, %zmm3
	vprord $3, %zmm1, %zmm2
	vprolq $3, %zmm1, %zmm2
	vpsraq $3, %zmm1, %zmm2
	vprorvd %zmm1, %zmm2, %zmm3
	vpsravw %zmm1, %zmm2, %zmm3
	vcvttps2udq %zmm1, %zmm2
	vcvtudq2pd %ymm1, %zmm2
	vcvtusi2sd %eax, %xmm1, %xmm2
	vcvttsd2usi %xmm1, %eax
	vcvtpd2qq %zmm1, %zmm2
	valignd $3, %zmm1, %zmm2, %zmm3
	vshufi32x4 $3, %zmm1, %zmm2, %zmm3
	vinserti32x8 $1, %ymm1, %zmm2, %zmm3
	vextracti64x4 $1, %zmm1, %ymm2
	vgetexpps %zmm1, %zmm2
	vrangeps $1, %zmm1, %zmm2, %zmm3
	vfpclassps $1, %zmm1, %k1
	vpconflictd %zmm1, %zmm2
	vplzcntq %zmm1, %zmm2
	vpopcntd %zmm1, %zmm2
	vpshldvd %zmm1, %zmm2, %zmm3
	vpshldd $3, %zmm1, %zmm2, %zmm3
	vpmultishiftqb %zmm1, %zmm2, %zmm3
	vscatterdps %zmm1, (%eax,%zmm2,4){%k1}
	vpgatherdq (%eax,%ymm2,8), %zmm1{%k1}
	vgatherpf0dps (%eax,%zmm1,4){%k1}
	vscatterpf1qpd (%eax,%zmm1,8){%k1}
	vrcp14ps %zmm1, %zmm2
	vrsqrt28ps %zmm1, %zmm2
	vexp2ps %zmm1, %zmm2
	vscalefps %zmm1, %zmm2, %zmm3
	vpblendmd %zmm1, %zmm2, %zmm3{%k1}
	vpshufbitqmb %zmm1, %zmm2, %k1
	vpmadd52luq %zmm1, %zmm2, %zmm3
	vpsllw $3, %zmm1, %zmm2
	vpsrlq $3, 0x40(%eax), %zmm2
	vdbpsadbw $1, %zmm1, %zmm2, %zmm3
	kmovw %k1, %k2
	kmovb %eax, %k1
	kmovd %k1, %eax
	kmovq (%eax), %k1
	kandw %k1, %k2, %k3
	kandnb %k1, %k2, %k3
	knotq %k1, %k2
	korw %k1, %k2, %k3
	kxnord %k1, %k2, %k3
	kxorb %k1, %k2, %k3
	kaddw %k1, %k2, %k3
	kunpckbw %k1, %k2, %k3
	kortestw %k1, %k2
	ktestq %k1, %k2
	kshiftrw $3, %k1, %k2
	kshiftlq $3, %k1, %k2
