#include <gtest/gtest.h>

#include <string>

#include "util/CsvText.h"

namespace quorvex {
namespace {

// A cell a spreadsheet would run as a formula gets a leading quote; numbers,
// negative ones included, stay numbers; quoting and escaping still apply.
TEST(CsvTextTest, FormulaCellsAreNeutralisedAndNumbersStay) {
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"=1+1", "'=1+1"},
      {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"-1+cmd|' /C calc'!A0", "'-1+cmd|' /C calc'!A0"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"-", "'-"},
      {"+", "'+"},
      {"-.", "'-."},
      {"-1e", "'-1e"},
      {"\t=1+1", "'\t=1+1"},
      {"\r=1+1", "\"'\r=1+1\""},
      {"=a,b", "\"'=a,b\""},
      {"-97", "-97"},
      {"-7.5", "-7.5"},
      {"+3", "+3"},
      {"-.5", "-.5"},
      {"1e-3", "1e-3"},
      {"-2.5E+10", "-2.5E+10"},
      {"868.100000", "868.100000"},
      {"a=1", "a=1"},  // only the first character starts a formula
      {"'=quoted", "'=quoted"},
      {"\x1B[31m=red", "\\x1B[31m=red"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvCell(c.text), c.cell) << c.text;
}

TEST(CsvTextTest, PlainNumbersAreWholeDecimalNumbers) {
  for (const char* number : {"0", "-97", "+1", "1.", ".5", "-0.25", "3e8", "3E-8", "-1.5e+3"})
    EXPECT_TRUE(IsPlainNumber(number)) << number;
  for (const char* other : {"", "-", "+", ".", "e5", "1e", "1e+", "1.2.3", "--1", "0x10", "inf", "-nan", "1 ", " 1",
                            "-1+1", "1,5"})
    EXPECT_FALSE(IsPlainNumber(other)) << other;
}

}  // namespace
}  // namespace quorvex
