// SPDX-License-Identifier: MIT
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
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9", true},     // Latin-1
      {u"\u0151", u"\u0150", true},                   // Latin Extended-A
      {u"\u03C3\u03C2", u"\u03A3\u03A3", true},       // Greek, final sigma
      {u"\u0434\u0451", u"\u0414\u0401", true},       // Cyrillic
      {u"\u0561*", u"\u0531\u0532.txt", true},        // Armenian
      {u"\uFF41\uFF42*", u"\uFF21\uFF22.txt", true},  // fullwidth
      {u"\u1E01x.txt", u"\u1E00X.TXT", true},         // Latin Extended Additional
      {u"\u0131.txt", u"I.TXT", true},                // dotless i upper-cases to I
      {u"\u0130.txt", u"i.txt", false},               // dotted capital I has no simple one
      {{0xD83D, 0xDE00}, {0xD83D, 0xDE01}, false},    // a surrogate pair as its units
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

// Spot checks of the simple upper-case mapping in the blocks where it is
// irregular, and of units that must stay as they are.
TEST(Upcase, SimpleCaseMapping) {
  struct Case {
    char16_t lower, upper;
  } cases[] = {
      // ASCII and Latin-1; the micro sign is Greek mu, sharp s has no
      // simple upper case.
      {u'a', u'A'},
      {u'z', u'Z'},
      {u'A', u'A'},
      {u'[', u'['},
      {u'\u00E0', u'\u00C0'},
      {u'\u00FE', u'\u00DE'},
      {u'\u00F7', u'\u00F7'},
      {u'\u00FF', u'\u0178'},
      {u'\u00B5', u'\u039C'},
      {u'\u00DF', u'\u00DF'},
      // Latin Extended-A and -B: Turkish i, long s, the dz digraphs.
      {u'i', u'I'},
      {u'\u0131', u'I'},
      {u'\u0130', u'\u0130'},
      {u'\u0101', u'\u0100'},
      {u'\u013A', u'\u0139'},
      {u'\u0149', u'\u0149'},
      {u'\u017E', u'\u017D'},
      {u'\u017F', u'S'},
      {u'\u01C6', u'\u01C4'},
      {u'\u01C5', u'\u01C4'},
      // Greek with final sigma, Cyrillic, Armenian.
      {u'\u03AC', u'\u0386'},
      {u'\u03C9', u'\u03A9'},
      {u'\u03C2', u'\u03A3'},
      {u'\u03CE', u'\u038F'},
      {u'\u0430', u'\u0410'},
      {u'\u045F', u'\u040F'},
      {u'\u04CF', u'\u04C0'},
      {u'\u052F', u'\u052E'},
      {u'\u0561', u'\u0531'},
      {u'\u0586', u'\u0556'},
      // Georgian, Cherokee, Latin Extended Additional, Greek Extended.
      {u'\u10D0', u'\u1C90'},
      {u'\u10A0', u'\u10A0'},
      {u'\uAB70', u'\u13A0'},
      {u'\u13F8', u'\u13F0'},
      {u'\u1E01', u'\u1E00'},
      {u'\u1EFF', u'\u1EFE'},
      {u'\u1E9E', u'\u1E9E'},
      {u'\u1F00', u'\u1F08'},
      {u'\u1F80', u'\u1F88'},
      // Circled letters, Glagolitic, Cyrillic Extended-B, fullwidth forms.
      {u'\u24D0', u'\u24B6'},
      {u'\u2C30', u'\u2C00'},
      {u'\uA641', u'\uA640'},
      {u'\uFF41', u'\uFF21'},
      {u'\uFF5A', u'\uFF3A'},
      {u'\uFF21', u'\uFF21'},
      // Units without case: an ideograph, surrogates, a byte that is not
      // UTF-8, the last unit.
      {u'\u65E5', u'\u65E5'},
      {0xD801, 0xD801},
      {0xDC28, 0xDC28},
      {0xDCFF, 0xDCFF},
      {u'\uFFFF', u'\uFFFF'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpcaseUnit(c.lower), c.upper) << std::hex << static_cast<int>(c.lower);
  }
}

// An upcase table maps onto upper case only, as NTFS needs for its index:
// upper-casing twice gives what once gives, for every unit.
TEST(Upcase, EveryUnitUpperCasedOnce) {
  size_t changed = 0;
  for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    char16_t once = UpcaseUnit(static_cast<char16_t>(unit));
    EXPECT_EQ(UpcaseUnit(once), once) << std::hex << unit;
    if (once != unit) ++changed;
  }
  // Unicode 15 has 1190 simple upper-case mappings in the BMP; a table that
  // lost a block would fall far short of that.
  EXPECT_GT(changed, 1100u);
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
