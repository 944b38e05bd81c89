/*
 * ordino: two in-place integer sorts, each printing the array before and
 * after its work.
 */
#include <stdio.h>

#define ARRAYSIZE	8

void
PrintArray(int *a, int array_size)
{
	int j;

	for (j = 0; j < array_size; j++)
		printf("%d ", a[j]);
	putchar('\n');
}

/*
 * The loop bounds below are written as "i + 1 < array_size" rather than
 * "i < array_size - 1": the subtraction overflows for INT_MIN and would
 * send the loops far past the array.  For every other size the two forms
 * make the same comparisons.
 */
void
BubbleSort(int *a, int array_size)
{
	int i, j, temp;

	puts("Starting Bubble Sort...");
	puts("before sort:");
	PrintArray(a, array_size);
	puts("sorting:");

	for (i = 0; i + 1 < array_size; i++) {
		for (j = 0; j + 1 < array_size - i; j++) {
			if (a[j] > a[j + 1]) {
				temp = a[j + 1];
				a[j + 1] = a[j];
				a[j] = temp;
			}
		}
	}

	puts("after sort:");
	PrintArray(a, array_size);
}

void
SelectionSort(int *a, int array_size)
{
	int i, j, min, temp;

	puts("Starting Selection Sort...");
	puts("before sort:");
	PrintArray(a, array_size);
	puts("sorting:");

	for (i = 0; i + 1 < array_size; i++) {
		min = i;
		for (j = i + 1; j < array_size; j++) {
			if (a[j] < a[min])
				min = j;
		}
		/* Exchanged on every pass, also when min == i. */
		temp = a[i];
		a[i] = a[min];
		a[min] = temp;
	}

	puts("after sort:");
	PrintArray(a, array_size);
}

int
main()
{
	int unsortedforBubble[ARRAYSIZE] = { 8, 6, 10, 3, 1, 2, 5, 4 };
	int unsortedforSelection[ARRAYSIZE] = { 8, 6, 10, 3, 1, 2, 5, 4 };

	BubbleSort(unsortedforBubble, ARRAYSIZE);
	SelectionSort(unsortedforSelection, ARRAYSIZE);
	return 0;
}
