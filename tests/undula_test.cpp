// Unit tests of undula's kernel and driver, linked against the delivered
// object (its main renamed to undula_main).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <limits>
#include <string>

extern "C" void sinewave(float *data, float *result, int size);
extern "C" int undula_main();	// the object's main, renamed

extern float data1[1024], data2[1024], results1[1024], results2[1024];
extern unsigned int count;

// The driver's sleep lands here, so that it runs without waiting.
static int sleep_calls;
static unsigned int sleep_seconds;

extern "C" unsigned int
sleep(unsigned int seconds)
{
	sleep_calls++;
	sleep_seconds = seconds;
	return 0;
}

static unsigned int
bits(float f)
{
	unsigned int u;

	memcpy(&u, &f, sizeof u);
	return u;
}

static const float F_PI = (float)3.14159;

TEST(Sinewave, SizesThatHoldNothingTouchNeitherArray)
{
	const int sizes[] = { 0, -1, -1024, std::numeric_limits<int>::min() };

	for (int size : sizes) {
		float data[2] = { 1.0f, 2.0f };
		float result[2] = { 7.0f, 8.0f };

		sinewave(data, result, size);
		EXPECT_EQ(1.0f, data[0]) << size;
		EXPECT_EQ(2.0f, data[1]) << size;
		EXPECT_EQ(7.0f, result[0]) << size;
		EXPECT_EQ(8.0f, result[1]) << size;
	}
}

TEST(Sinewave, KnownAngles)
{
	const float inf = std::numeric_limits<float>::infinity();
	float data[] = { 0.0f, (float)(0.5 * 3.14159), (float)(1.5 * 3.14159),
	    F_PI, inf, -inf, std::numeric_limits<float>::quiet_NaN(), -0.0f };
	const int n = sizeof data / sizeof data[0];
	float result[n + 1];

	result[n] = 42.0f;	// guard: one past the end stays untouched
	sinewave(data, result, n);

	EXPECT_EQ(0u, bits(result[0]));
	EXPECT_EQ(1.0f, result[1]);
	EXPECT_EQ(-1.0f, result[2]);
	// The binary32 value nearest 3.14159 lies below pi: a small positive sine.
	EXPECT_GT(result[3], 0.0f);
	EXPECT_LT(result[3], 1e-5f);
	EXPECT_TRUE(isnan(result[4]));
	EXPECT_TRUE(isnan(result[5]));
	EXPECT_TRUE(isnan(result[6]));
	EXPECT_EQ(bits(-0.0f), bits(result[7]));
	EXPECT_EQ(42.0f, result[n]);
}

TEST(Sinewave, EachResultIsTheDoubleSineNarrowed)
{
	float data[64], result[64];

	for (int i = 0; i < 64; i++)
		data[i] = (float)i * 0.37f - 11.0f;
	sinewave(data, result, 64);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(bits((float)sin((double)data[i])), bits(result[i])) << i;
}

TEST(Sinewave, InPlace)
{
	float data[16], expected[16];

	for (int i = 0; i < 16; i++) {
		data[i] = (float)i * 0.5f;
		expected[i] = (float)sin((double)data[i]);
	}
	sinewave(data, data, 16);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(bits(expected[i]), bits(data[i])) << i;
}

class Driver : public ::testing::Test {
protected:
	static int status;
	static std::string output;

	static void
	SetUpTestSuite()
	{
		// Results start dirty, so that a missing pass would show.
		for (int i = 0; i < 1024; i++)
			results1[i] = results2[i] = 5.0f;
		testing::internal::CaptureStdout();
		status = undula_main();
		output = testing::internal::GetCapturedStdout();
	}
};

int Driver::status;
std::string Driver::output;

TEST_F(Driver, AnnouncesPiSleepsOnceAndReturnsZero)
{
	EXPECT_EQ(0, status);
	EXPECT_EQ("Value of PI is: 3.141590\n", output);
	EXPECT_EQ(1, sleep_calls);
	EXPECT_EQ(1u, sleep_seconds);
	EXPECT_EQ(1024u, count);
}

TEST_F(Driver, RampEndpoints)
{
	EXPECT_EQ(0u, bits(data1[0]));
	EXPECT_EQ(0u, bits(data2[0]));
	EXPECT_EQ(0u, bits(results1[0]));
	EXPECT_EQ(0u, bits(results2[0]));
	EXPECT_EQ(bits(F_PI), bits(data1[256]));
	EXPECT_GT(results1[256], 0.0f);
	EXPECT_LT(results1[256], 1e-5f);
	EXPECT_LT(data1[512], (float)(2 * M_PI));
	EXPECT_LT(results1[512], 0.0f);
	EXPECT_GT(results1[512], -1e-5f);
	EXPECT_EQ(1.0f, results1[128]);
	EXPECT_EQ(1.0f, results2[768]);
	EXPECT_EQ(-1.0f, results2[256]);
}

TEST_F(Driver, RampsRiseStrictlyAndStopShortOfTheirEnds)
{
	for (int i = 1; i < 1024; i++) {
		EXPECT_LT(data1[i - 1], data1[i]) << i;
		EXPECT_LT(data2[i - 1], data2[i]) << i;
	}
	EXPECT_LT((double)data1[1023], 4 * 3.14159);
	EXPECT_LT((double)data2[1023], 6 * 3.14159);
}

TEST_F(Driver, EachResultsBufferHolds511Negatives)
{
	int neg1 = 0, neg2 = 0;

	for (int i = 0; i < 1024; i++) {
		neg1 += results1[i] < 0.0f;
		neg2 += results2[i] < 0.0f;
	}
	EXPECT_EQ(511, neg1);
	EXPECT_EQ(511, neg2);
}

// The fill's chain, a float times a double narrowed to float, on an input
// where it matters how often the product is rounded: once to binary64 and
// again to binary32, as the number model says, gives 0x3f1132d8; rounded
// once from an 80-bit x87 register it would give 0x3f1132d9.  Built with the
// variant's own architecture flags, as the delivered object is.
TEST(NumberModel, ProductRoundsToDoubleBeforeTheFloatStore)
{
	volatile float q = 3.0f;
	volatile double f = 0.1890606979529063;

	EXPECT_EQ(0x3f1132d8u, bits((float)(q * f)));
}
