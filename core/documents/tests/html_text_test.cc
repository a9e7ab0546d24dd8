/*
 * Table tests for the HTML helpers. decode_entities turns character references into UTF-8,
 * html_to_text flattens markup into Markdown-like plain text, and html_title pulls out the page
 * title. Each table pairs an input with its exact expected output, and the input is streamed on
 * failure so the failing row is named.
 */
#include "core/documents/html_text.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// References are decoded in one pass, so "&amp;amp;" gives "&amp;" and not "&". Numeric forms may
// be decimal, x or X hex, and may have a leading plus. A reference stays as written when it is a
// surrogate, above 0x10FFFF, at or beyond 2^32 (4294967296), negative, empty or followed by stray
// letters. Unknown names, wrong-case names and references with no semicolon also stay as written.
TEST(DecodeEntities, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {"x &amp;amp; y", "x &amp; y"},
      {"&#169;|&#xA9;|&#XA9;|&copy;", "\u00A9|\u00A9|\u00A9|\u00A9"},
      {"a&#160;b&nbsp;c", "a b c"},
      {"&lt;&gt;&quot;&apos;&mdash;&ndash;&lsquo;&rsquo;&ldquo;&rdquo;&hellip;",
       "<>\"'\u2014\u2013\u2018\u2019\u201C\u201D\u2026"},
      {"&#+65;&#x+42;", "AB"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#-1;", "&#-1;"},
      {"&#;&#x;&#12a;", "&#;&#x;&#12a;"},
      {"&bogus;", "&bogus;"},
      {"&AMP;", "&AMP;"},
      {"AT&T", "AT&T"},
      {"&;", "&;"},
      {"&", "&"},
      {"&&amp;", "&&"},
      {"&abcdefghij;", "&abcdefghij;"},
      {"&#000000065;", "A"},
      {"&#0000000065;", "&#0000000065;"},  // 11 bytes: too long for a name
      {"&amp", "&amp"},
      {"no refs", "no refs"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

// Blocks add line breaks, and h2 and h3 become "## " and "### ". Cells are joined with " | ". A
// pre element becomes a fenced block that keeps its spacing. Script, style, head, nav and footer
// content is dropped when the element is closed. An unclosed nav or footer is read as text, while
// an unclosed script drops everything after it.
TEST(HtmlToText, Table) {
  struct Case {
    std::string html;
    std::string text;
  };
  std::vector<Case> cases = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo\n\n"},
      {"a<br><br>b", "a\nb"},
      {"<h2>Intro</h2>text", "## Intro\n\ntext"},
      {"<h3>Small</h3>", "### Small\n\n"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a | b\nc\n\n"},
      {"<ul><li>x</li><li>y</li></ul>", "- x\n- y\n\n"},
      {"<pre>  one\n  two</pre>after", "```\n  one\n  two\n```\n\nafter"},
      {"<pre>a<br>b<b>c</b></pre>", "```\na\nbc\n```\n\n"},
      {"<p>x</p><script>if (a < b) {}</script>kept", "x\n\nkept"},
      {"<p>x</p><script>never closed <p>lost", "x\n\n"},
      {"<nav>menu</nav>body", "body"},
      {"<nav>menu <p>body", "menu\n\nbody"},
      {"<nav>menu</navbar>body", "body"},
      {"<nav>a<nav>b</nav>c", "c"},
      {"<head><title>T</title></head>body", "body"},
      {"<footer>f", "f"},
      {"<STYLE>p{}</STYLE>ok", "ok"},
      {"<a title='x > y'>link</a> after", "link after"},
      {"a < b and more", "a < b and more"},
      {"<!-- note -->text", "text"},
      {"<!-- never closed", ""},
      {"x<!-->y", "xy"},
      {"<!DOCTYPE html><?xml x?>text", "text"},
      {"  lots   of \n spaces  ", "lots of spaces"},
      {"<p>  lead</p>", "lead\n\n"},
      {"x &amp;amp; y", "x &amp; y"},
      {"<div>a</div><div>b</div>", "a\nb\n"},
      {"<td>a</td><td>b</td>", "a | b"},
      {"<p>a</p><td>b</td>", "a\n\nb"},
      {"<br/>x", "x"},
      {"<script/>x", "x"},
      {"<nav/>x", "x"},
      {"<h7>no</h7>", "no"},
      {"<pre>x</PRE>y", "```\nx\n```\n\ny"},
      {"</pre>", "\n```\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// Each of the 20000 unclosed nav tags is passed over and its text kept, so exactly the 20000 "n"
// letters remain.
TEST(HtmlToText, ManyUnclosedSkippedElementsAreReadAsText) {
  std::string html;
  for (int i = 0; i < 20000; ++i)
    html += "<nav>n";
  std::string text = html_to_text(html);
  EXPECT_EQ(text.size(), 20000u);
}

// The title's whitespace is collapsed and trimmed, and only known entities are decoded, so
// &eacute; stays as written. A missing close tag, a blank title or no title gives nullopt.
TEST(HtmlTitle, Table) {
  struct Case {
    std::string html;
    std::optional<std::string> title;
  };
  std::vector<Case> cases = {
      {"<TITLE>  Hello\n World  </TITLE>", "Hello World"},
      {"<title>Caf&eacute; &amp; Co</title>", "Caf&eacute; & Co"},
      {"<title lang='a>b'>Quoted</title>", "Quoted"},
      {"<title>no end", std::nullopt},
      {"<title>   </title>", std::nullopt},
      {"<p>none</p>", std::nullopt},
      {"<title", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(html_title(c.html), c.title) << c.html;
}

}  // namespace
}  // namespace brenvik
