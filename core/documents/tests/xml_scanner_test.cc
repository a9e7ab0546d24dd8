/*
 * Table tests for the XML scanner and its attribute parser. events renders each scan_xml callback
 * as one string, so a whole scan compares as a single vector. The tables show that name prefixes
 * up to the last colon are dropped, and that entities are decoded in text and attribute values but
 * not inside CDATA. Declarations, comments and unfinished tags produce no events.
 */
#include "core/documents/xml_scanner.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// Events as one line each: "+name a=v /", "-name", "'text'".
std::vector<std::string> events(std::string_view xml) {
  std::vector<std::string> out;
  scan_xml(xml, [&](const XmlEvent& event) {
    switch (event.type) {
      case XmlEvent::Type::start: {
        std::string line = "+" + std::string(event.name);
        for (const auto& [name, value] : event.attributes)
          line += " " + name + "=" + value;
        if (event.self_closing)
          line += " /";
        out.push_back(line);
        break;
      }
      case XmlEvent::Type::end:
        out.push_back("-" + std::string(event.name));
        break;
      case XmlEvent::Type::text:
        out.push_back("'" + event.text + "'");
        break;
    }
  });
  return out;
}

using Lines = std::vector<std::string>;

TEST(XmlScanner, Table) {
  struct Case {
    std::string xml;
    Lines events;
  };
  // Unclosed comments and tags are dropped, while an unclosed CDATA section keeps its content as
  // text. Quoted attribute values may contain ">" without ending the tag.
  std::vector<Case> cases = {
      {"<w:p w:rsid=\"1\"><w:t>a &amp; b</w:t></w:p>", {"+p rsid=1", "+t", "'a & b'", "-t", "-p"}},
      {"<?xml version='1.0'?><!DOCTYPE x><a/>", {"+a /"}},
      {"<!-- c --> x <!-- open", {"' x '"}},
      {"<![CDATA[<b>&amp;]]>tail", {"'<b>&amp;'", "'tail'"}},
      {"<![CDATA[open", {"'open'"}},
      {"<a title='x>y' b=\"q'\">", {"+a title=x>y b=q'"}},
      {"text <unclosed attr='", {"'text '"}},
      {"<!unfinished", {}},
      {"</ w:tbl >", {"-tbl"}},
      {"<br/>", {"+br /"}},
      {"<x:y:z>", {"+z"}},
      {"plain", {"'plain'"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(events(c.xml), c.events) << c.xml;
}

TEST(ParseXmlAttributes, Table) {
  struct Case {
    std::string text;
    Lines pairs;
  };
  // Values may use either quote or none. A leading "/" and spaces around "=" are skipped, pairs
  // with no name are dropped, and an unclosed quote runs to the end of the text.
  std::vector<Case> cases = {
      {" a=\"1\" b='2'", {"a=1", "b=2"}},
      {" w:val=Heading1 /", {"val=Heading1"}},
      {"/ x = \"sp aced\"", {"x=sp aced"}},
      {" bad name=\"1\" ok=2", {"ok=2"}},
      {" =\"empty\" n=v", {"n=v"}},
      {" href=\"a&amp;b\"", {"href=a&b"}},
      {" open=\"never closed", {"open=never closed"}},
      {" lone", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Lines pairs;
    for (const auto& [name, value] : parse_xml_attributes(c.text))
      pairs.push_back(name + "=" + value);
    EXPECT_EQ(pairs, c.pairs) << c.text;
  }
}

}  // namespace
}  // namespace brenvik
