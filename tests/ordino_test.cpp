// Unit tests of ordino's printer and sorts, linked against the delivered
// object (its main renamed to ordino_main).
#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <string>
#include <vector>

// Runs both sorts over one table of inputs and compares the resulting array and the printed trace
// with a prediction built from std::sort and a separate formatter. Each case is copied between two
// guard values, sorted through a function pointer while stdout is captured, then stripped of the
// guards. The printer and the whole program are checked against literal text instead. Each capture
// must be closed before the next opens, as gtest holds one per stream.
void PrintArray(int *a, int array_size);
void BubbleSort(int *a, int array_size);
void SelectionSort(int *a, int array_size);
// C linkage because main's symbol is unmangled, and so is its renamed form.
extern "C" int ordino_main();	// the object's main, renamed

typedef void (*sortfn)(int *, int);

static const int GUARD = 0x5a5a5a5a;

struct SortCase {
	const char *name;
	std::vector<int> values;	// the elements the sort may touch
	// May be below values.size(), even negative, but never above it: line() and std::sort index up
	// to it.
	int size;			// the size handed to the sort
};

static const SortCase cases[] = {
	{ "driver", { 8, 6, 10, 3, 1, 2, 5, 4 }, 8 },
	{ "sorted", { 1, 2, 3, 4, 5 }, 5 },
	{ "reversed", { 9, 7, 5, 3, 1, -1 }, 6 },
	{ "duplicates", { 3, 1, 3, 1, 2, 2, 3 }, 7 },
	{ "negatives", { -3, 7, -7, 0, -1 }, 5 },
	{ "extremes", { INT_MAX, 0, INT_MIN, -1, INT_MAX, INT_MIN, 1 }, 7 },
	{ "two", { 2, 1 }, 2 },
	{ "one", { 5 }, 1 },
	{ "zero", { 4, 3 }, 0 },
	{ "negative", { 4, 3 }, -1 },
	{ "int_min", { 4, 3 }, INT_MIN },
};

static std::string
line(const std::vector<int> &v, int size)
{
	std::string s;

	for (int i = 0; i < size; i++)
		s += std::to_string(v[i]) + " ";
	return s + "\n";
}

// Runs a sort on the case's values framed by a guard on either side;
// returns what it printed.
static std::string
run(sortfn sort, const SortCase &c, std::vector<int> &after)
{
	std::vector<int> buf;

	buf.push_back(GUARD);
	buf.insert(buf.end(), c.values.begin(), c.values.end());
	buf.push_back(GUARD);
	testing::internal::CaptureStdout();
	// The sort's a[-1] is the front guard, and a[c.size] the back one when size covers all the
	// values.
	sort(buf.data() + 1, c.size);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(GUARD, buf.front()) << c.name;
	EXPECT_EQ(GUARD, buf.back()) << c.name;
	after.assign(buf.begin() + 1, buf.end() - 1);
	return out;
}

static void
check(sortfn sort, const char *title)
{
	for (const SortCase &c : cases) {
		std::vector<int> after;
		std::string out = run(sort, c, after);
		// Sizes below zero count as empty: -1 gives n = 0, so { 4, 3 } is expected back unsorted
		// and both array lines blank.
		int n = std::max(c.size, 0);
		std::vector<int> expected = c.values;

		std::sort(expected.begin(), expected.begin() + n);
		EXPECT_EQ(expected, after) << c.name;
		EXPECT_EQ(std::string(title) + "\nbefore sort:\n" +
		    line(c.values, n) + "sorting:\nafter sort:\n" +
		    line(expected, n), out) << c.name;
	}
}

TEST(Sorts, BubbleSortTableWithTrace)
{
	check(BubbleSort, "Starting Bubble Sort...");
}

TEST(Sorts, SelectionSortTableWithTrace)
{
	check(SelectionSort, "Starting Selection Sort...");
}

TEST(PrintArray, Format)
{
	struct {
		std::vector<int> values;
		int size;
		const char *expected;
	} rows[] = {
		{ { 8, 6, 10 }, 3, "8 6 10 \n" },
		{ { -7, 0, INT_MIN, INT_MAX }, 4, "-7 0 -2147483648 2147483647 \n" },
		{ { 1 }, 0, "\n" },
		{ { 1 }, -5, "\n" },
		{ { 1 }, INT_MIN, "\n" },
	};

	for (auto &r : rows) {
		testing::internal::CaptureStdout();
		PrintArray(r.values.data(), r.size);
		EXPECT_EQ(r.expected, testing::internal::GetCapturedStdout());
	}
}

TEST(Driver, TwelveLinesFromTwoCopies)
{
	testing::internal::CaptureStdout();
	int status = ordino_main();
	std::string out = testing::internal::GetCapturedStdout();
	// Six lines per sort with its title; the second half starts unsorted again, which shows that
	// the sorts don't share an array.
	const std::string half = "before sort:\n8 6 10 3 1 2 5 4 \nsorting:\n"
	    "after sort:\n1 2 3 4 5 6 8 10 \n";

	EXPECT_EQ(0, status);
	EXPECT_EQ("Starting Bubble Sort...\n" + half +
	    "Starting Selection Sort...\n" + half, out);
}
