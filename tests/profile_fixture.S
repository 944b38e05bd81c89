@ Functions of lengths known from the code alone, for the profile: straight
@ ones, one nested inside another that goes on after it, one that ends in a
@ tail call, two entry points that share code, two side by side, one that
@ calls itself, and code that no function symbol covers, called.  Built as ARM code, or as Thumb
@ code with -DTHUMB; either way it makes the same counts:
@
@   function  calls  instructions
@   _start        1            24
@   straight      4            16   (one call is tail's tail call)
@   outer         3            12
@   inner         3             6
@   tail          1             2
@   entry_a       1             4   (its own two, and the two it shares)
@   entry_b       1             3
@   first         1             2
@   second        1             3
@   recurse       3            14   (two of them its own calls, 5 + 5 + 4)
@   0x...         1             2   (bare, named by its address)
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
	bl	tail
	bl	entry_a
	bl	entry_b
	mov	r0, #3
	bl	recurse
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

	@ Its callee returns to its caller.
	.type	tail, %function
tail:
	mov	r0, #7
	b	straight
	.size	tail, . - tail

	@ As the run-time routines that convert integers: entry_a's range
	@ holds entry_b's, and entry_a branches into entry_b's body.
	.type	entry_a, %function
entry_a:
	mov	r0, #1
	b	3f
	.type	entry_b, %function
entry_b:
	mov	r0, #2
3:	add	r0, r0, #1
	bx	lr
	.size	entry_b, . - entry_b
	.size	entry_a, . - entry_a

	@ Calls itself until r0 counts down to 0: three calls deep.
	.type	recurse, %function
recurse:
	push	{lr}
	subs	r0, r0, #1
	beq	4f
	bl	recurse
4:	pop	{pc}
	.size	recurse, . - recurse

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
