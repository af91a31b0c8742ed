/*
 * Checks the job report metadata: the start time is cut to whole seconds, negative times are
 * clamped to zero, the report JSON is compact with whole numbers written as fractions and strings
 * escaped, and doubles are formatted as the shortest text that reads back to the same value.
 */
#include <gtest/gtest.h>

#include "job.hpp"

using namespace brennovar::job;
using namespace std::chrono;

TEST(JobMetadata, ReportJsonIsCompactWithWholeValuesAsFractions) {
    CurrentJob job;
    // 17,900 ms after the epoch must report 17 seconds, not 18, so the start is truncated rather
    // than rounded.
    job.start_time = system_clock::time_point(milliseconds(17'900));
    job.end_time = job.start_time + milliseconds(1'500);
    EXPECT_EQ(job.start_time_secs_since_epoch(), 17u);
    // Integer division makes 1,048,575 / 1024 equal 1023, which is written as 1023.0 like every
    // other whole number in the report.
    EXPECT_EQ(job.metadata(1'048'575 / 1024).to_json(),
              R"({"id":"unknown","start_time_secs_since_epoch":17.0,"duration_ms":1500.0,)"
              R"("peak_memory_kb":1023.0,"report_json_file_format_version":1})");

    job.job_id = "a \"quoted\"\nid";
    EXPECT_EQ(job.metadata(0).id, "a \"quoted\"\nid");
    // Quotes and the newline in the id come back escaped inside the JSON string.
    EXPECT_NE(job.metadata(0).to_json().find(R"("id":"a \"quoted\"\nid")"), std::string::npos);
}

TEST(JobMetadata, DurationAndStartNeverNegative) {
    CurrentJob job;
    // The start lies before the epoch and the end lies before the start, so both results must
    // clamp to zero instead of wrapping.
    job.start_time = system_clock::time_point(-seconds(5));
    job.end_time = job.start_time - seconds(1);
    EXPECT_EQ(job.start_time_secs_since_epoch(), 0u);
    EXPECT_EQ(job.duration_so_far().count(), 0);
}

TEST(JobMetadata, ShortestRoundTripDoubles) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{0, "0.0"}, {12, "12.0"}, {1500, "1500.0"}, {0.1, "0.1"}, {1797188382, "1797188382.0"},
                 {1e21, "1e+21"}, {123456.789, "123456.789"}};
    // Whole values keep a trailing ".0" until exponent form takes over, as 1e21 shows.
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.value;
}
