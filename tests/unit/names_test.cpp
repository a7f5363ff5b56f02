// Caseless wildcard matching and the listing order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include "platform/posix/text/names.h"


using namespace platform::posix;

namespace {

bool Match(const std::u16string& pattern, const std::u16string& name) {
  return MatchesWildcard(pattern.data(), pattern.size(), name.data(), name.size());
}

TEST(Wildcard, Table) {
  struct Case {
    std::u16string pattern, name;
    bool matches;
  } cases[] = {
      {u"*", u"anything", true},
      {u"*", u".", true},
      {u"*.*", u"noextension", true},  // as on Windows: every name
      {u"*.*", u"..", true},
      {u"*.txt", u"a.txt", true},
      {u"*.txt", u"A.TXT", true},
      {u"*.txt", u"a.txt.bak", false},
      {u"*.txt", u".txt", true},
      {u"*.txt", u"atxt", false},
      {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},
      {u"a?c", u"abbc", false},
      {u"?", u"\U0001F600", false},  // two units
      {u"??", u"\U0001F600", true},
      {u"a*b*c", u"aXbYbZc", true},
      {u"a*b*c", u"aXbYbZ", false},
      {u"*a*", u"bbb", false},
      {u"**", u"", true},
      {u"x*", u"", false},
      {u"", u"", true},
      {u"", u"a", false},
      {u"readme", u"README", true},
      {u"readme", u"readme.txt", false},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", true},  // Latin-1
      {u"\u0151", u"\u0150", true},                // Latin Extended-A
      {u"\u03C3\u03C2", u"\u03A3\u03A3", true},    // Greek, final sigma
      {u"\u0434\u0451", u"\u0414\u0401", true},    // Cyrillic
      {u"\u00E9", u"e", false},
      {{0xDCFF, u'*'}, {0xDCFF, u'x'}, true},  // a byte that is not UTF-8
      {u"*.*x", u"a.bx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.matches)
        << "pattern size " << c.pattern.size() << " name size " << c.name.size() << " first units "
        << std::hex << (c.pattern.empty() ? 0 : c.pattern[0]) << "/"
        << (c.name.empty() ? 0 : c.name[0]);
  }
}

TEST(Wildcard, ManyStarsStayFast) {
  // Backtracking over every star would take years here.
  std::u16string pattern(30, u'*');
  pattern += u"b";
  std::u16string name(200, u'a');
  EXPECT_FALSE(Match(pattern, name));
}

TEST(Upcase, SimpleCaseTable) {
  struct Case {
    char16_t lower, upper;
  } cases[] = {
      {u'a', u'A'},           {u'z', u'Z'},           {u'A', u'A'},
      {u'[', u'['},           {u'\u00E0', u'\u00C0'}, {u'\u00FE', u'\u00DE'},
      {u'\u00F7', u'\u00F7'}, {u'\u00FF', u'\u0178'}, {u'\u0101', u'\u0100'},
      {u'\u0131', u'\u0131'}, {u'\u013A', u'\u0139'}, {u'\u0149', u'\u0149'},
      {u'\u017E', u'\u017D'}, {u'\u03AC', u'\u0386'}, {u'\u03C9', u'\u03A9'},
      {u'\u03CE', u'\u038F'}, {u'\u0430', u'\u0410'}, {u'\u045F', u'\u040F'},
      {u'\u0461', u'\u0460'}, {u'\u04C2', u'\u04C1'}, {u'\u04CF', u'\u04C0'},
      {u'\u052F', u'\u052E'}, {u'\u65E5', u'\u65E5'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpcaseUnit(c.lower), c.upper) << std::hex << static_cast<int>(c.lower);
  }
}

TEST(ListingOrder, UpperCasedUnitsThenExactUnits) {
  std::vector<std::u16string> names = {
      u"b", u"_x", u"B",  u"a.txt", u"A.TXT",      u"a",      u"\u00E9",
      u"Z", u"ab", u"a~", u"[sq]",  u"\U0001F600", u"\uFF21", u"1",
  };
  std::sort(names.begin(), names.end(), [](const std::u16string& l, const std::u16string& r) {
    return CompareListingOrder(l.data(), l.size(), r.data(), r.size()) < 0;
  });
  // A name that ends first comes first ("a" before "A.TXT"); '[' and '_' sort
  // after the upper-cased letters, not among the lower-case ones; UTF-16 units
  // order a character outside the BMP before U+FF21.
  std::vector<std::u16string> expected = {u"1",  u"a",      u"A.TXT",      u"a.txt", u"ab",
                                          u"a~", u"B",      u"b",          u"Z",     u"[sq]",
                                          u"_x", u"\u00E9", u"\U0001F600", u"\uFF21"};
  EXPECT_EQ(names, expected);
}

}  // namespace
