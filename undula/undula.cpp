/*
 * undula: a floating-point workload.  Announces its value of PI, fills two
 * single-precision phase ramps, takes the double-precision sine of every
 * sample, lingers for a second, flushes and exits.  The results stay in the
 * global buffers for a debugger or profiler to look at.
 */
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#define SIZE_DATASET	1024
#define PI		3.14159

float data1[SIZE_DATASET];
float data2[SIZE_DATASET];
float results1[SIZE_DATASET];
float results2[SIZE_DATASET];
unsigned int count = 0;

/* C linkage keeps the symbol plain for debuggers and linkers alike. */
extern "C" void
sinewave(float *data, float *result, int size)
{
	int count;

	for (count = 0; count < size; count++) {
		/* Widen first: sin() of a float would pick the float overload. */
		result[count] = (float)sin((double)data[count]);
	}
}

int
main()
{
	int howlongtosleep;

	howlongtosleep = 1;
	printf("Value of PI is: %f\n", PI);

	for (count = 0; count < SIZE_DATASET; count++) {
		results1[count] = 0.0;
		results2[count] = 0.0;
	}

	/*
	 * The quotient is single precision, the product double precision and
	 * the store single precision again; that mix decides every sample.
	 */
	for (count = 0; count < SIZE_DATASET; count++) {
		data1[count] = (float)((float)count / (float)SIZE_DATASET * (4 * PI));
		data2[count] = (float)((float)count / (float)SIZE_DATASET * (6 * PI));
	}

	sinewave(data1, results1, SIZE_DATASET);
	sinewave(data2, results2, SIZE_DATASET);

	sleep(howlongtosleep);
	fflush(stdout);
	return 0;
}
