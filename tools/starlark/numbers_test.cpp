// Numbers as the `starlark` tool runs them from source: int-to-float conversion at and beyond the
// float range, int division, float literals, float-to-int conversion, %-formatting of numbers,
// repeat counts, range membership and the math module. Each case is one program; the tool's last
// line (repr of `result`, or the error line of the traceback) is compared.
#include <gtest/gtest.h>

#include <string>

#include "tools/starlark/testing_tool.h"

namespace quorbex::starlark {
namespace {

// 2^1100; 2^1000; 2^970, so that k * 2^24 - m is the largest int that still rounds to a float.
constexpr const char* kPrelude =
    "big = (1 << 500) * (1 << 500) * (1 << 100)\n"
    "k = 1 << 500 << 500\n"
    "m = 1 << 485 << 485\n";

struct Case {
  const char* name;
  const char* expr;  // result = EXPR
  const char* want;  // the tool's last line
};

class NumbersThroughTheTool : public testing::ToolTest {
 protected:
  // The last line the tool prints for `result = expr`, after "status N: " when it did not exit 0
  // or 1 (a crash or a hang shows as a status, never as a result).
  std::string Run(const std::string& expr) {
    auto r = testing::RunTool("run " + Program(std::string(kPrelude) + "result = " + expr + "\n"));
    size_t nl = r.out.rfind('\n');
    std::string last = nl == std::string::npos ? r.out : r.out.substr(nl + 1);
    return r.code <= 1 ? last : "status " + std::to_string(r.code) + ": " + last;
  }
  void Check(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(Run(c.expr), c.want) << c.name << ": " << c.expr;
  }
};

TEST_F(NumbersThroughTheTool, IntsBeyondFloatRangeAreAnErrorWhereverTheyBecomeFloats) {
  const char* kTooLarge = "Error: int too large to convert to float";
  Check({
      {"float()", "float(big)", "Error in float: int too large to convert to float"},
      {"float() at the rounding edge", "float(k * (1 << 24) - m)", "Error in float: int too large to convert to float"},
      {"negative, in arithmetic", "-(k * (1 << 24) - m) * 1.0", kTooLarge},
      {"+ float", "big + 0.0", kTooLarge},
      {"float -", "0.0 - big", kTooLarge},
      {"* float", "big * 1.5", kTooLarge},
      {"float /", "1.5 / big", kTooLarge},
      {"// float", "big // 2.0", kTooLarge},
      {"float %", "2.0 % big", kTooLarge},
      {"int / big int", "3 / big", kTooLarge},
      {"%e", "'%e' % big", kTooLarge},
      {"%f", "'%f' % big", kTooLarge},
      {"%g", "'%g' % -big", kTooLarge},
      {"math.sqrt", "math.sqrt(big)", "Error in sqrt: int too large to convert to float"},
      {"math.log", "math.log(big)", "Error in log: int too large to convert to float"},
      {"math.pow", "math.pow(2, big)", "Error in pow: int too large to convert to float"},
      {"quotient beyond range", "big / 3", "Error: floating-point number too large"},
      {"literal beyond range", "float('1e1000')", "Error in float: floating-point number too large"},
      {"negative literal beyond range", "float('-1e1000')", "Error in float: floating-point number too large"},
  });
}

// Growth without end (squaring in a loop) must fail as an error, before GMP's allocation fails
// and aborts the process.
TEST_F(NumbersThroughTheTool, IntsAreBounded) {
  Check({
      {"a product past the bound", "int('9' * 3000000) * int('9' * 3000000)",
       "Error: int too large: over 16777216 bits"},
      {"a product within it", "len(str(int('9' * 2000000) * int('9' * 2000000)))", "4000000"},
  });
}

TEST_F(NumbersThroughTheTool, ConversionsWithinRangeRoundToNearest) {
  Check({
      {"largest convertible int, int division, literals, comparisons",
       "[float(k * (1 << 24) - m - 1), big / k, ((1 << 60) + 1) / 3, 1 / (k * (1 << 23)), 7 / -(1 << 70),"
       " 0 / -(1 << 70), float('0x1p-2'), float('-Infinity'), float('1e-400'), -big < 1.0, big > 1e308,"
       " {big: 1}[big], int(-3.9), int(1e20)]",
       "[1.7976931348623157e+308, 1.2676506002282294e+30, 3.843071682022823e+17, 1.1125369292536007e-308, "
       "-5.929230630780102e-21, -0.0, 0.25, -inf, 0.0, True, True, 1, -3, 100000000000000000000]"},
  });
}

TEST_F(NumbersThroughTheTool, FloatAndIntConversionErrors) {
  Check({
      {"int(inf)", "int(float('inf'))", "Error in int: int: cannot convert float infinity to integer"},
      {"int(nan)", "int(float('nan'))", "Error in int: int: cannot convert float NaN to integer"},
      {"int literal", "int('--4')", "Error in int: int: invalid literal with base 10: --4"},
      {"%d of inf", "'%d' % float('-inf')", "Error: %d format requires integer: cannot convert float infinity to integer"},
      {"%x of a string", "'%x' % 'a'", "Error: %x format requires integer: cannot convert string to int"},
      {"%e of a string", "'%e' % 'a'", "Error: %e format requires float, not string"},
      {"int base None", "int('1', None)", "Error in int: int: for base, got NoneType, want int"},
      {"int base beyond 32 bits", "int('1', 1 << 40)", "Error in int: int: for base, got int, want int"},
      {"float of two", "float(1, 2)", "Error in float: float got 2 arguments, wants 1"},
      {"float('')", "float('')", "Error in float: float: empty string"},
      {"bad float literal", "float('1x')", "Error in float: invalid float literal: 1x"},
      {"float(None)", "float(None)", "Error in float: float got NoneType, want number or string"},
      {"abs", "abs('x')", "Error in abs: got string, want int or float"},
      {"shift count not an int", "1 << 1.0", "Error: got float, want int"},
      {"shift count beyond 32 bits", "1 >> (1 << 40)", "Error: 1099511627776 out of range"},
      {"repeat count", "'ab' * 1000000000000", "Error: repeat count 1000000000000 too large"},
      {"negative repeat count", "[1] * -(1 << 40)", "Error: repeat count -1099511627776 too large"},
      {"nothing to repeat", "['' * 1000000000000, [] * (1 << 100), 'ab' * -3, (1,) * 2]", "[\"\", [], \"\", (1, 1)]"},
  });
}

TEST_F(NumbersThroughTheTool, PercentGWritesFloatsAsStrDoes) {
  Check({
      {"%g", "['%g' % 0, '%g' % 123, '%g' % 1e5, '%g' % -0.0, '%g' % 1e6, '%G' % 1e-5, '%G' % float('inf'), '%g' % 0.1]",
       "[\"0.0\", \"123.0\", \"100000.0\", \"-0.0\", \"1e+06\", \"1E-05\", \"+inf\", \"0.1\"]"},
  });
}

TEST_F(NumbersThroughTheTool, RangeMembershipTakesIntegralNumbersOnly) {
  Check({
      {"floats", "[2.0 in range(3), 1.5 in range(3), 3.0 in range(0, 6, 3), 2.0 in range(0, 6, 3), -0.0 in range(1), big in range(3)]",
       "[True, False, True, False, True, False]"},
      {"bool", "True in range(3)", "Error: 'in <range>' requires integer as left operand, not bool"},
      {"string", "'one' in range(10)", "Error: 'in <range>' requires integer as left operand, not string"},
      {"inf", "float('inf') in range(3)", "Error: 'in <range>' requires integer as left operand, not float"},
  });
}

TEST_F(NumbersThroughTheTool, MathFollowsTheFloatFunctions) {
  Check({
      {"outside the usual domain",
       "[math.sqrt(-4.0), math.log(-1), math.log(0), math.sqrt(-0.0), math.log(8, 2), math.log(1, 0)]",
       "[nan, nan, -inf, -0.0, 3.0, -0.0]"},
      {"log base 1", "math.log(2, 1)", "Error in log: division by zero"},
      {"bool refused", "math.sqrt(True)", "Error in sqrt: sqrt: for parameter 1: got bool, want float or int"},
      {"second argument", "math.pow(2, 'x')", "Error in pow: pow: for parameter 2: got string, want float or int"},
      {"floor of inf", "math.floor(float('inf'))", "Error in floor: cannot convert float infinity to integer"},
      {"ceil of nan", "math.ceil(float('nan'))", "Error in ceil: cannot convert float NaN to integer"},
      {"floor of a string", "math.floor('x')", "Error in floor: got string, want float or int"},
  });
}

}  // namespace
}  // namespace quorbex::starlark
