/*
 * Checks the HTML-to-text stripper by running each table of cases through both strip_html and
 * detail::strip_html_full and expecting the same exact text from each, so that the entry point and
 * the full routine stay in step. decode_char_refs gets its own table, since it handles character
 * references alone. Random inputs, built from lists of pieces or from properly nested tags, check
 * that strip_html equals strip_html_full on every input drawn. Further tables cover SVG and MathML
 * content, control characters and noncharacters, CDATA sections and very deep nesting.
 */
#include "vellumtide/core/html_strip.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace vellumtide::core {
namespace {

// One table row: name is printed by SCOPED_TRACE when a check fails, in is the input and out the
// exact text expected.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Everyday status content: block ends and breaks give one line feed however many there are, runs
// of white space fold to one space, the ends are trimmed, and script, style and comments vanish
// with their contents.
TEST(HtmlStrip, Passes) {
  const Case cases[] = {
      {"empty", "", ""},
      {"only a line break", "<br>", ""},
      {"only white space", " \t\n\r\n \xC2\xA0", ""},
      {"inline element", "<p>Hello <b>world</b></p>", "Hello world"},
      {"two paragraphs", "<p>one</p><p>two</p>", "one\ntwo"},
      {"three breaks", "a<br><br/><BR />b", "a\nb"},
      {"escaped markup", "<p>x &amp; y &lt;3</p>", "x & y <3"},
      {"spelled references stay", "<p>&amp;lt; &amp;amp; &amp;#233;</p>", "&lt; &amp; &#233;"},
      {"no-break spaces", "a&nbsp;&nbsp;b", "a b"},
      {"raw no-break space",
       "a\xC2\xA0\xC2\xA0"
       "b",
       "a b"},
      {"numeric references", "&#233;t&#xE9; &#x1F600;", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"named reference the parser knows", "<p>&eacute;&hellip;&copy</p>",
       "\xC3\xA9\xE2\x80\xA6\xC2\xA9"},
      {"script style comment", "a<script>var x = '<p>';</script>b<style>p{}</style>c<!-- d -->e",
       "abce"},
      {"non-ASCII unchanged", "<p>caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\xA5\xBA</p>",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\xA5\xBA"},
      {"CJK paragraphs", "<p>\xE6\x97\xA5</p><p>\xE6\x9C\xAC</p>", "\xE6\x97\xA5\n\xE6\x9C\xAC"},
      {"trim", " \t\n<p> a </p>\n\t ", "a"},
      {"blank before line feed", "a \nb", "a\nb"},
      {"white space after line feed", "a\n \t\xE3\x80\x80\n b", "a\nb"},
      {"unicode white space folds",
       "a\xE2\x80\x83\xE2\x80\xAF\xE3\x80\x80"
       "b\xE1\x9A\x80"
       "c",
       "a b c"},
      // Controls and noncharacters stay, and the white-space controls VT and NEL fold.
      {"controls and noncharacters kept",
       "a\x01"
       "b\x0B"
       "c\xC2\x85"
       "d\x7F\xEF\xBF\xBE",
       "a\x01"
       "b c d\x7F\xEF\xBF\xBE"},
      {"carriage return is a line end in input", "a\r\nb\rc", "a\nb\nc"},
      {"carriage return reference is white space", "a&#13;b", "a b"},
      {"closing pre counts", "<pre>x</pre>y", "x\ny"},
      {"closing list and h4 do not", "<ul><li>a</li><li>b</li></ul><h4>c</h4>d", "a\nb\ncd"},
      {"opening tags do not", "a<p>b<div>c<li>d<h1>e", "abcde"},
      {"closing headings", "<h1>a</h1><h2>b</H2><h3>c</h3>d", "a\nb\nc\nd"},
      {"division", "<div>a</div><div>b</div>", "a\nb"},
      {"list item line feed before space", "<li>a </li> b", "a\nb"},
      {"misnested formatting moves text", "<a><small><sup><sup>X<span><P><a>Y<h3>Z", "XZY"},
      {"block closes paragraph", "<p>a<ul><li>b</li><li>c</ul>d", "ab\ncd"},
      {"malformed markup repaired", "<p>a<b>b</p>c</i>d<", "ab\ncd<"},
      {"greater-than kept", "a > b", "a > b"},
      {"lone ampersand", "fish & chips &", "fish & chips &"},
      {"NUL dropped", std::string("a\0b", 3), "ab"},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"mention markup",
       R"(<p><span class="h-card"><a href="https://x.example/@u" class="u-url mention">@<span>u</span></a></span> hi<br>there</p>)",
       "@u hi\nthere"},
      {"invisible link parts",
       R"(<a href="https://e.example/a"><span class="invisible">https://</span><span class="ellipsis">e.example/</span><span class="invisible">a</span></a>)",
       "https://e.example/a"},
  };
  // Both routines are held to the same expected text, so a case can't pass on one road and fail on
  // the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_html(c.in), c.out);
    EXPECT_EQ(detail::strip_html_full(c.in), c.out);
  }
}

// Only the six names of the first case, spelled in that case and ended by a semicolon, are
// decoded, together with decimal and hex references to scalar values. Surrogates, values past
// U+10FFFF and malformed forms stay as written. The text between & and ; may be at most nine
// bytes: &#00000065; has nine and becomes A, and one more leading zero makes ten, so it stays.
TEST(HtmlStrip, CharacterReferencePass) {
  const Case cases[] = {
      {"six names", "&lt;&gt;&amp;&quot;&apos;&nbsp;", "<>&\"' "},
      {"blank after ampersand", "a & b", "a & b"},
      {"no semicolon", "&amp", "&amp"},
      {"case-sensitive", "&AMP; &Lt;", "&AMP; &Lt;"},
      {"unknown name", "&eacute;", "&eacute;"},
      {"decoded once", "&amp;lt;", "&lt;"},
      {"decimal", "&#233;&#0;", std::string("\xC3\xA9\0", 3)},
      {"hex either case", "&#x1F600;&#X41;&#xe9;",
       "\xF0\x9F\x98\x80"
       "A\xC3\xA9"},
      {"surrogate stays", "&#xD800;", "&#xD800;"},
      {"beyond Unicode stays", "&#x110000;&#1114112;", "&#x110000;&#1114112;"},
      {"largest scalar", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"name of nine bytes", "&#00000065;", "A"},
      {"name of ten bytes stays", "&#000000065;", "&#000000065;"},
      {"hex of eight digits stays", "&#x0000041;&#x00000041;", "A&#x00000041;"},
      {"plus sign stays", "&#+65;", "&#+65;"},
      {"empty names", "&; &#; &#x;", "&; &#; &#x;"},
      {"mixed digits", "&#6a; &#xg;", "&#6a; &#xg;"},
      {"second ampersand starts again", "&&amp; &a&lt;", "&& &a<"},
      {"non-ASCII ends the scan", "&l\xC3\xA9;", "&l\xC3\xA9;"},
      {"at the end", "x&", "x&"},
      {"semicolon at the end", "&lt;", "<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_char_refs(c.in), c.out);
  }
}

// Builds texts from pieces that exercise every pass: markup, references, white space of all
// kinds, line ends, NUL, non-ASCII and invalid bytes.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces, int max_pieces) {
  // The count runs from 0 to max_pieces inclusive, so the empty string is among the inputs.
  std::uniform_int_distribution<int> count(0, max_pieces);
  // pieces must not be empty; otherwise size() - 1 wraps round and pick draws indices outside the
  // vector.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

// Text that the parser leaves as it is, apart from line ends and NUL.
const std::vector<std::string> kTextPieces = {
    "a",
    "Bc",
    "word",
    " ",
    "  ",
    "\t",
    "\n",
    "\r",
    "\r\n",
    "\x0C",
    std::string(1, '\0'),
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x8A",
    "\xE2\x80\x8B",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
    "\xE3\x80\x81",
    "\xC3\xA9",
    "\xE6\x97\xA5",
    "\xF0\x9F\x98\x80",
    ">",
    "\"",
    "'",
    ";",
    "#",
    "x",
    "\xEF\xBB\xBF",
    "\xC2\xA1",
    "\xEF\xBF\xBD",
    "\xF4\x8F\xBF\xBD",
    "\xEF\xB7\x8F",
};

// Text that the parser changes: controls, noncharacters, invalid UTF-8.
const std::vector<std::string> kOddPieces = {
    "\x01",
    "\x0B",
    "\x1F",
    "\x7F",
    "\xC2\x80",
    "\xC2\x85",
    "\xC2\x9F",
    "\xEF\xB7\x90",
    "\xEF\xBF\xBE",
    "\xF0\x9F\xBF\xBF",
    "\xF4\x8F\xBF\xBE",
    "\xFF",
    "\xC3",
    "\xED\xA0\x80",
    "\xC0\xAF",
};

// Tags, comments, CDATA and references that reach the parser's harder states: raw text, tables,
// template, SVG and MathML, document elements and comments left half open.
const std::vector<std::string> kMarkupPieces = {
    "<",
    "&",
    "<p>",
    "</p>",
    "<br>",
    "<br/>",
    "<BR >",
    "</div>",
    "<div>",
    "<li>",
    "</li>",
    "</ul>",
    "<h1>",
    "</h2>",
    "</h3>",
    "</h4>",
    "<b>",
    "</b>",
    "<i>",
    "</a>",
    "<a href=\"x&amp;y\">",
    "<span class=\"invisible\">",
    "</span>",
    "<script>s<p></script>",
    "<style>t</style>",
    "<!--c-->",
    "<!--",
    "-->",
    "&amp;",
    "&lt;",
    "&gt;",
    "&nbsp;",
    "&quot;",
    "&apos;",
    "&#233;",
    "&#x1F600;",
    "&#0;",
    "&#13;",
    "&#xD800;",
    "&amp;lt;",
    "&amp;#65;",
    "&eacute;",
    "&copy",
    "&#x110000;",
    "<table>",
    "<td>",
    "</table>",
    "<pre>",
    "</pre>",
    "<textarea>",
    "</textarea>",
    "<svg>",
    "<![CDATA[x]]>",
    "</svg>",
    "<title>",
    "<template>",
    "</template>",
    "<xmp>",
    "<plaintext>",
    "<noscript>",
    "</noscript>",
    "<select>",
    "<option>",
    "<math>",
    "<SVG>",
    "<svg/>",
    "<mi>",
    "<annotation-xml encoding=\"text/html\">",
    "<foreignObject>",
    "<desc>",
    "<html>",
    "<head>",
    "<body>",
    "</body>",
    "</html>",
};

// Tags and references of the kinds status content is made of, written in the many ways the
// tokeniser allows; and near misses, which must go to the parser.
// clang-format off
const std::vector<std::string> kSimpleMarkupPieces = {
    "<p>", "</p>", "<P>", "</P >", "<br>", "<br/>", "<br />", "</br>", "<BR\n>", "<span>",
    "</span>", "<span class=\"h-card\" translate=\"no\">", "<span class='invisible'>",
    "<a href=\"https://x.example/@u?a=1&amp;b=<2>\" class=\"u-url mention\" rel=nofollow>",
    "<a href=x/y>", "<a href = \"q\"/>", "<a\thref='>'>", "<a title=\"</p>\">", "<a b c=d e>",
    "<a href=\"x\"title=y>", "<a =x>", "<a x=>", "<a/b>", "</a>", "</A>", "</a foo=\"bar\">",
    "<b>", "</b>", "<strong>", "</strong>", "<i>", "</i>", "<em>", "</em>", "<u>", "</u>", "<s>",
    "</s>", "<del>", "</del>", "<ins>", "</ins>", "<code>", "</code>", "<small>", "</small>",
    "<sub>", "</sub>", "<sup>", "</sup>", "<ul>", "</ul>", "<ol>", "</ol>", "<li>", "</li>",
    "<blockquote>", "</blockquote>", "<div>", "</div>", "<DIV class=x>", "<h1>", "</h1>", "<h3>",
    "</h3>", "<h6>", "</h6>", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&nbsp;", "&#39;",
    "&#039;", "&#x27;", "&#X41;", "&#233;", "&#x1F600;", "&#xA0;", "& ", "&&", "&<",
};

// Pieces close to simple markup that still differ from it: references to controls, noncharacters,
// surrogates or values past Unicode, names with no semicolon or not in the list, tags broken or
// spelled oddly, pre and table elements, and a control byte inside a tag.
const std::vector<std::string> kNearMissPieces = {
    "&#128;", "&#x85;", "&#10;", "&#13;", "&#xFFFE;", "&#xFDD0;", "&#xD800;", "&#0;",
    "&#x110000;", "&amp", "&notin;", "&not", "&eacute;", "&AMP;", "&;", "&#;", "&#x;",
    "&#12345678;", "<", "< p>", "</>", "<!---->", "<pre>", "</pre>", "<h7>", "<p", "<a href=\"",
    "<strongest>", "<table>", "<td>", "<br\x01>", "<a\r\nhref=x>",
};
// clang-format on

// Properly nested markup of the elements status content uses, in random tag spellings, with text
// and references as leaves.
std::string random_nested_markup(std::mt19937& rng, int depth) {
  // br is among the names but gets neither children nor an end tag; see below.
  static const char* const kNames[] = {
      "p",     "span", "a",   "b",  "strong", "i",  "em",         "u",   "s",  "del", "ins", "code",
      "small", "sub",  "sup", "ul", "ol",     "li", "blockquote", "div", "h1", "h2",  "h4",  "br"};
  // The empty entry gives a bare tag. The others give a self-closing slash, a line feed as the
  // separator and a quoted title holding < and >.
  static const char* const kAttributes[] = {"",
                                            " class=\"h-card\"",
                                            " href='https://x.example/?a=1&b=2'",
                                            " rel=nofollow",
                                            "/",
                                            " translate=\"no\" class=\"u-url mention\"",
                                            " title=\"a>b<c\"",
                                            "\n"};
  // children adds 0 to 4 siblings, and none at depth 0. coin is 0 one time in four and decides
  // leaves, upper case and a space before the end tag's >.
  std::uniform_int_distribution<int> children(0, depth > 0 ? 4 : 0), coin(0, 3);
  // The upper bound size + 12 leaves exactly 13 values past the text pieces, one for each entry of
  // kRefs, so k - kTextPieces.size() stays within 0 to 12.
  std::uniform_int_distribution<std::size_t> name(0, std::size(kNames) - 1),
      attr(0, std::size(kAttributes) - 1), leaf(0, kTextPieces.size() + 12);
  std::string out;
  // Each call makes at least one child. At depth 0 every child is a leaf, which ends the
  // recursion.
  for (int n = children(rng) + 1; n > 0; --n) {
    if (depth == 0 || coin(rng) == 0) {
      const std::size_t k = leaf(rng);
      static const char* const kRefs[] = {"&amp;",  "&lt;",   "&gt;",      "&quot;", "&#39;",
                                          "&nbsp;", "&#233;", "&#x1F600;", "& ",     "&apos;",
                                          "&#X41;", "&#xa0;", "&&"};
      out += k < kTextPieces.size() ? kTextPieces[k] : kRefs[k - kTextPieces.size()];
      continue;
    }
    std::string tag = kNames[name(rng)];
    // One tag in four is upper-cased. The end tag below reuses the same spelling, so the nesting
    // still matches.
    if (coin(rng) == 0)
      for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += "<" + tag + kAttributes[attr(rng)] + ">";
    // br takes no content and no end tag, so the output stays properly nested.
    if (tag == "br" || tag == "BR") continue;
    out += random_nested_markup(rng, depth - 1);
    // One end tag in four gets a space before >, a form the tokeniser also accepts.
    out += "</" + tag + (coin(rng) == 0 ? " " : "") + ">";
  }
  return out;
}

// The fixed seed makes every input reproducible from its set name and number. Each of the five
// sets gets 10,000 inputs of up to 32 pieces, then come 10,000 nested documents of depth 3. ASSERT
// stops at the first mismatch, so the input reported is the first that differs.
TEST(HtmlStrip, FastPathsMatchTheFivePasses) {
  std::mt19937 rng(20240611);
  // odd is plain text plus odd bytes, and all adds general markup to that. simple is plain text
  // plus simple markup, and near_miss adds the near misses to simple.
  std::vector<std::string> odd = kTextPieces;
  odd.insert(odd.end(), kOddPieces.begin(), kOddPieces.end());
  std::vector<std::string> all = odd;
  all.insert(all.end(), kMarkupPieces.begin(), kMarkupPieces.end());
  std::vector<std::string> simple = kTextPieces;
  simple.insert(simple.end(), kSimpleMarkupPieces.begin(), kSimpleMarkupPieces.end());
  std::vector<std::string> near_miss = simple;
  near_miss.insert(near_miss.end(), kNearMissPieces.begin(), kNearMissPieces.end());
  // Each entry holds a reference to a vector declared above; those vectors outlive the loop.
  const struct {
    const char* name;
    const std::vector<std::string>& pieces;
  } sets[] = {{"plain", kTextPieces},
              {"odd", odd},
              {"markup", all},
              {"simple", simple},
              {"near miss", near_miss}};
  for (const auto& set : sets) {
    for (int i = 0; i < 10000; ++i) {
      const std::string in = random_text(rng, set.pieces, 32);
      ASSERT_EQ(strip_html(in), detail::strip_html_full(in)) << set.name << " input #" << i;
    }
  }
  for (int i = 0; i < 10000; ++i) {
    const std::string in = random_nested_markup(rng, 3);
    ASSERT_EQ(strip_html(in), detail::strip_html_full(in)) << "nested input #" << i;
  }
}

// Inputs on which the HTML parser, left to parse SVG or MathML content, fails an assertion and
// aborts the process.
TEST(HtmlStrip, ForeignContentCannotCrashTheParser) {
  const Case cases[] = {
      {"CDATA in a table", "<table><svg><title><![CDATA[x]]>y", "<![CDATA[x]]>y"},
      {"MathML CDATA", "<table><math><mi><![CDATA[x]]>y", "xy"},
      {"template", "<svg><html><foreignObject><template></template></body>", ""},
      {"select", "<svg><head><foreignObject><select><select></body>", ""},
      {"head", "<svg><head><foreignObject><select><select><desc></><noframes>", ""},
      {"table", "<math><html><mi><table></table></body>", ""},
      {"text stays", "<p>a<svg viewBox='0 0 1 1'><g>b</g></svg>c</p><MATH/>d", "abc\nd"},
  };
  // An assertion failure in the parser aborts the whole test binary, so reaching these
  // expectations at all is part of the check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_html(c.in), c.out);
    EXPECT_EQ(detail::strip_html_full(c.in), c.out);
  }
}

// The parser replaced them by U+FFFD, though HTML5 parsing keeps them; they must stay on every
// road, whether the parser runs or not.
TEST(HtmlStrip, ControlsAndNoncharactersAreKept) {
  // VT and NEL fold like other white space. Other C0 and C1 controls and noncharacters pass
  // through byte for byte, inside tables, raw text and RCDATA too, while those inside a tag vanish
  // with the tag.
  const Case cases[] = {
      {"vertical tab folds",
       "<p>a\x0B"
       "b</p>",
       "a b"},
      {"next line folds",
       "<p>a\xC2\x85"
       "b</p>",
       "a b"},
      {"C0 control",
       "<p>a\x01"
       "b</p>",
       "a\x01"
       "b"},
      {"plain text", "\x01\x08\x0E\x1F\x7F", "\x01\x08\x0E\x1F\x7F"},
      {"C1 controls and noncharacters",
       "<p>\xC2\x80\xC2\x9F\xEF\xB7\x90\xEF\xB7\xAF\xEF\xBF\xBF\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF</"
       "p>",
       "\xC2\x80\xC2\x9F\xEF\xB7\x90\xEF\xB7\xAF\xEF\xBF\xBF\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF"},
      {"through the parser",
       "<abbr>a\x02</abbr><table>\x03<td>\x0B"
       "b",
       "a\x02\x03 b"},
      {"with invalid UTF-8", "\xFF\x01", "\xEF\xBF\xBD\x01"},
      {"in raw text and RCDATA", "<xmp>\x01<b></xmp><textarea>\x1F&lt;</textarea>", "\x01<b>\x1F<"},
      {"in a tag", "<abbr title=\"\x01\">a</abbr><b\x01>b</b\x01>", "ab"},
      // The stand-ins must be characters that neither stand in the text nor come out of a
      // reference in it.
      {"beside private-use characters",
       "<abbr>\xF3\xB0\x80\x80\x01&#xF0001;&#983042;\x02\xF4\x80\x80\x80</abbr>",
       "\xF3\xB0\x80\x80\x01\xF3\xB0\x80\x81\xF3\xB0\x80\x82\x02\xF4\x80\x80\x80"},
      {"references to controls", "<abbr>&#x1;&#x80;&#xFFFE;</abbr>",
       "\x01\xE2\x82\xAC\xEF\xBF\xBE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_html(c.in), c.out);
    EXPECT_EQ(detail::strip_html_full(c.in), c.out);
  }
}

// Inside the renamed <svg> and <math> a CDATA section is text, as in foreign content; elsewhere
// it is a bogus comment.
TEST(HtmlStrip, CdataInsideSvgAndMathIsText) {
  // A CDATA section cut short still yields its text. A NUL inside one becomes U+FFFD, whereas NUL
  // in plain text is dropped. The explicit length 26 keeps the NUL in the input string.
  const Case cases[] = {
      {"svg", "<svg><![CDATA[x]]></svg>", "x"},
      {"math, escaped for the HTML rules", "<math><![CDATA[a<b>&amp;c]]></math>", "a<b>&amp;c"},
      {"around elements", "<SVG viewBox='0 0 1 1'><g><![CDATA[a]]>b<![CDATA[c]]></g></SVG>d",
       "abcd"},
      {"cut short", "<svg><![CDATA[x", "x"},
      {"NUL", std::string("<svg><![CDATA[x\0y]]></svg>", 26), "x\xEF\xBF\xBDy"},
      {"outside", "<p>a</p><![CDATA[x]]>b", "a\nb"},
      {"after the end tag", "<svg></svg><![CDATA[x]]>y", "y"},
      {"after a self-closed svg", "<svg/><![CDATA[x]]>y", "y"},
      {"inside a comment", "<svg><!-- <![CDATA[x]]> -->y</svg>", "y"},
      {"inside an attribute", "<svg><g a=\"<![CDATA[x]]>\">y</g></svg>", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_html(c.in), c.out);
    EXPECT_EQ(detail::strip_html_full(c.in), c.out);
  }
}

// Reserves piece.size() * n bytes first, so building 100,000 copies takes one allocation.
std::string repeated(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Hostile nesting made the parser's work quadratic in the depth (400,000 nested <b> took 41 s);
// past the depth browsers keep, the deeper start tags are left out and the text stays. The time
// is measured by the StripHtmlDeepNesting benchmark.
TEST(HtmlStrip, DeepNestingKeepsTheText) {
  // 100,000 levels, far deeper than the 500- and 600-level cases below.
  constexpr int kDeep = 100000;
  std::string counted;  // 0 to 999 as one text
  // Each step appends one digit, i % 10, so the expected text is 1000 digits cycling 0 to 9. These
  // match the digit placed after each <i> in "text at every level".
  for (int i = 0; i < 1000; ++i) counted += std::to_string(i % 10);
  // Past the depth limit, start tags are left out but their text stays, and block ends still
  // count. In "blocks keep their line ends" the closing divs give a\n, then b runs into the first
  // c because opening tags add nothing. Each </p> adds a line feed and the last is trimmed, giving
  // a\nbc\nc\nc.
  const Case cases[] = {
      {"b", repeated("<b>", kDeep) + "x" + repeated("</b>", kDeep), "x"},
      {"div", repeated("<div>", kDeep) + "x" + repeated("</div>", kDeep), "x"},
      {"a", repeated("<a href=\"https://e.example/\">", kDeep) + "x", "x"},
      {"table", repeated("<table>", kDeep) + "x", "x"},
      {"table cells", repeated("<table><tr><td>", kDeep) + "x", "x"},
      {"svg", repeated("<svg>", kDeep) + "x", "x"},
      {"span", repeated("<span>", kDeep) + "x" + repeated("</span>", kDeep) + "y", "xy"},
      {"end tags that close nothing", repeated("<span><div></span>", kDeep) + "x", "x"},
      {"text at every level",
       [&] {
         // Each <i> is left open, so nesting grows to 1000 with a digit at every level.
         std::string in;
         for (int i = 0; i < 1000; ++i) in += "<i>" + std::to_string(i % 10);
         return in;
       }(),
       counted},
      {"blocks keep their line ends",
       repeated("<div>", 600) + "a" + repeated("</div>", 600) + "b" + repeated("<p>c</p>", 3),
       "a\nbc\nc\nc"},
      {"pre beyond the limit drops its line feed", repeated("<div>", 600) + "<pre>\nx</pre>", "x"},
      {"at the limit", repeated("<li>", 511) + "<pre>\nx</pre>" + repeated("</li>", 511), "x"},
      {"formatting reopened after each block",
       "<div>" + repeated("<b id=1>", 500) + "</div>" + repeated("<div>x</div>", 1000),
       [] {
         // Each of the 1000 divs ends a line. The trailing line feed is trimmed, leaving 999
         // separators.
         std::string out = "x";
         for (int i = 1; i < 1000; ++i) out += "\nx";
         return out;
       }()},
      {"attributes",
       "<b" +
           [] {
             // 100,000 distinct attributes on one start tag: the width of a tag, not its depth.
             std::string a;
             for (int i = 0; i < kDeep; ++i) a += " a" + std::to_string(i);
             return a;
           }() +
           ">x</b>",
       "x"},
      {"script inside stays out",
       repeated("<div>", 600) + "<script><b></script>x<style></style><textarea><b></textarea>",
       "x<b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_html(c.in), c.out);
    EXPECT_EQ(detail::strip_html_full(c.in), c.out);
  }
}

// Only strip_html is called. The test passes if 100,000 unclosed start tags give back the text
// instead of crashing.
TEST(HtmlStrip, DeepNestingDoesNotExhaustTheStack) {
  std::string in;
  for (int i = 0; i < 100000; ++i) in += "<abbr>";  // not read by the simple-markup path
  in += "deep";
  EXPECT_EQ(strip_html(in), "deep");
}

}  // namespace
}  // namespace vellumtide::core
