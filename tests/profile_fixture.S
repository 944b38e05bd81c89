@ Functions of lengths known from the code alone, for the profile: straight
@ ones, one nested inside another that goes on after it, two side by side,
@ and code that no function symbol covers.  Built as ARM code, or as Thumb
@ code with -DTHUMB; either way it makes the same counts:
@
@   function  calls  instructions
@   _start        1            19
@   straight      3            12
@   outer         3            12
@   inner         3             6
@   first         1             2
@   second        1             3
@   .text         0             2   (bare)
	.syntax	unified
#ifdef THUMB
	.thumb
#else
	.arm
#endif
	.text

	.global	_start
	.type	_start, %function
_start:
	mov	r4, #3
1:	bl	straight
	bl	outer
	subs	r4, r4, #1
	bne	1b
	bl	first
	bl	second
	bl	bare
	mov	r0, #0
	mov	r7, #1		@ exit
	svc	#0
	.size	_start, . - _start

	.type	straight, %function
straight:
	mov	r0, #1
	add	r0, r0, #2
	add	r0, r0, #3
	bx	lr
	.size	straight, . - straight

	@ outer's range holds inner's, and its last instruction is where
	@ inner's range ends.
	.type	outer, %function
outer:
	push	{lr}
	bl	inner
	b	2f
	.type	inner, %function
inner:
	mov	r1, #5
	bx	lr
	.size	inner, . - inner
2:	pop	{pc}
	.size	outer, . - outer

	@ second starts where first ends, and bare where second ends.
	.type	first, %function
first:
	mov	r2, #1
	bx	lr
	.size	first, . - first

	.type	second, %function
second:
	mov	r3, #2
	mov	r3, #3
	bx	lr
	.size	second, . - second

bare:
	mov	r0, #0
	bx	lr
