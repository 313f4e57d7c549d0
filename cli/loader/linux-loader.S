// Reference loader for Linux guests: the first code a Linux domain runs.
//
// It is position independent: it finds its parameter text 4096 bytes above
// its own first instruction, in the form "kernel=0x<hex> dtb=0x<hex>"
// (no NUL: each number ends at the first byte that is not a hex digit), then
// enters the kernel as the arm64 boot protocol asks: x0 = device tree
// address, x1 = x2 = x3 = 0, MMU and data cache off, interrupts masked.
// A text it cannot parse parks the CPU instead of jumping anywhere; before
// it parks it writes "parked" (8 bytes, NUL-padded) over the image's last 8
// bytes, which are zero as loaded: memory it owns on any board, so whoever
// can read the domain's memory learns why the guest went quiet.

	.set	PARAMS_OFFSET, 4096
	.set	MAX_HEX_DIGITS, 16
	.set	SCTLR_M, (1 << 0)
	.set	SCTLR_C, (1 << 2)
	.set	CURRENT_EL2, (2 << 2)

	.text
	.globl	_start
_start:
	msr	daifset, #0xf
	adr	x9, _start
	add	x9, x9, #PARAMS_OFFSET		// x9: cursor in the parameter text

	adr	x10, kernel_key
	bl	expect
	bl	parse_hex
	mov	x12, x11			// x12: kernel entry
	adr	x10, dtb_key
	bl	expect
	bl	parse_hex
	mov	x13, x11			// x13: device tree

	mrs	x0, CurrentEL
	cmp	x0, #CURRENT_EL2
	b.eq	1f
	mrs	x0, sctlr_el1
	bic	x0, x0, #SCTLR_M
	bic	x0, x0, #SCTLR_C
	msr	sctlr_el1, x0
	b	2f
1:	mrs	x0, sctlr_el2
	bic	x0, x0, #SCTLR_M
	bic	x0, x0, #SCTLR_C
	msr	sctlr_el2, x0
2:	isb
	ic	iallu				// the kernel's code was written as data
	dsb	sy
	isb

	mov	x0, x13
	mov	x1, xzr
	mov	x2, xzr
	mov	x3, xzr
	br	x12

// Matches the NUL-terminated key at x10 against the text at x9 and
// advances x9 past it; parks on a mismatch.
expect:
	ldrb	w14, [x10], #1
	cbz	w14, 3f
	ldrb	w15, [x9], #1
	cmp	w14, w15
	b.ne	park
	b	expect
3:	ret

// Reads 1 to 16 hex digits at x9 into x11 and advances x9 past them;
// parks on none or too many.
parse_hex:
	mov	x11, xzr
	mov	x16, xzr			// digits read
4:	ldrb	w14, [x9]
	sub	w15, w14, #'0'
	cmp	w15, #9
	b.ls	5f
	orr	w15, w14, #0x20			// fold upper case
	sub	w15, w15, #'a'
	cmp	w15, #5
	b.hi	6f
	add	w15, w15, #10
5:	cmp	x16, #MAX_HEX_DIGITS
	b.eq	park
	lsl	x11, x11, #4
	orr	x11, x11, x15
	add	x9, x9, #1
	add	x16, x16, #1
	b	4b
6:	cbz	x16, park
	ret

park:
	adr	x14, park_state
	ldr	x15, parked_marker
	str	x15, [x14]
	dsb	sy				// visible before the CPU sleeps
7:	wfe
	b	7b

kernel_key:
	.asciz	"kernel=0x"
dtb_key:
	.asciz	" dtb=0x"

	.balign	8
parked_marker:
	.ascii	"parked\0\0"
// The image's last 8 bytes (see the top of this file).
park_state:
	.quad	0
