/*
 * Compares two conversion results and reports each difference as a test failure labelled with the
 * given name. Plain fields use EXPECT, so one run shows several differences; ASSERT guards the
 * places where the following code relies on equality, such as matching list lengths. The outcome
 * variant comes last, with the compared fields chosen by its alternative.
 */
#pragma once
// Comparing two conversion results field by field, for tests that convert one file two ways.

#include "convert/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

namespace vellumark::testing {

inline void expect_same_result(const convert::ConvertFileResult& a,
                               const convert::ConvertFileResult& b, const std::string& name) {
  EXPECT_EQ(a.markdown, b.markdown) << name;
  EXPECT_EQ(a.conversion_issue, b.conversion_issue) << name;
  // Must stop here on a mismatch: the visit below reads b as the alternative that a holds, and
  // std::get throws if b holds another.
  ASSERT_EQ(convert::status_of(a), convert::status_of(b)) << name;
  EXPECT_EQ(convert::error_code_of(a.outcome), convert::error_code_of(b.outcome)) << name;
  // The loop indexes b by a's length, so 3 sections against 2 must end the comparison before index
  // 2 is read.
  ASSERT_EQ(a.sections.size(), b.sections.size()) << name;
  for (std::size_t i = 0; i < a.sections.size(); ++i) {
    EXPECT_EQ(a.sections[i].section_hash, b.sections[i].section_hash) << name;
    EXPECT_EQ(a.sections[i].char_end, b.sections[i].char_end) << name;
    EXPECT_EQ(a.sections[i].file_version, b.sections[i].file_version) << name;
  }
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.outcome);
        EXPECT_EQ(x.warnings, y.warnings) << name;
        // Decided at compile time per alternative, so a success needs no reason member for this to
        // compile.
        if constexpr (!std::is_same_v<T, convert::OutcomeSuccess>) {
          EXPECT_EQ(x.reason, y.reason) << name;
        }
        if constexpr (!std::is_same_v<T, convert::OutcomeFailed>) {
          EXPECT_EQ(x.markdown, y.markdown) << name;
          // Inside the lambda ASSERT leaves just the lambda, which is enough because nothing
          // follows the visit. Once both sides agree on presence, testing x alone covers y.
          ASSERT_EQ(x.page_accounting.has_value(), y.page_accounting.has_value()) << name;
          if (x.page_accounting) {
            EXPECT_EQ(x.page_accounting->total_pages, y.page_accounting->total_pages) << name;
            ASSERT_EQ(x.page_accounting->pages.size(), y.page_accounting->pages.size());
            for (std::size_t i = 0; i < x.page_accounting->pages.size(); ++i) {
              const auto &p = x.page_accounting->pages[i], &q = y.page_accounting->pages[i];
              EXPECT_EQ(p.non_whitespace_chars, q.non_whitespace_chars) << name;
              EXPECT_EQ(p.content_bytes, q.content_bytes) << name;
              EXPECT_EQ(p.decode_failure, q.decode_failure) << name;
            }
          }
        }
      },
      a.outcome);
}

} // namespace vellumark::testing
