// GPX and KML track text: reading and writing.
#include <gtest/gtest.h>

#include "core/core.h"

namespace zelvor {
namespace {

using nlohmann::json;

// One input text with its expected outcome. An empty failure means the text must parse into
// exactly these points; otherwise points is not looked at and the message is compared instead.
struct ReadCase {
  const char* what;
  std::string text;
  Path points;  // expected when failure is empty
  std::string failure;
  // Set where only the start of the message is fixed because the rest holds the parser's own
  // detail. The loop then also demands that some detail follows the prefix.
  bool failure_is_prefix = false;
};

// Wraps the body in a declaration and a root element with the default GPX namespace. The body is
// pasted in without escaping, so a case can place broken markup, control characters or a zero byte
// inside an otherwise sound document.
std::string gpx(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1">)" +
         body + "</gpx>";
}
// The KML counterpart of gpx(), equally unescaped. Coordinates in the body are written longitude
// first, the reverse of the expected points: "2.35,48.85,35" must come back as {48.85, 2.35}, with
// the altitude dropped.
std::string kml(const std::string& body) {
  return R"(<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document>)" + body +
         "</Document></kml>";
}

// The table fixes an order of precedence as well as single results. The guard against document
// types and entities comes first, then well-formedness of the whole text, then the positions, and
// last whether there are points at all. Among the points, tracks and routes beat waypoints, and
// GPX points beat KML coordinates. A change that reorders these steps shows up as a different
// message for an input with two faults.
TEST(ParseTrack, Reading) {
  // Expected when a document type or entity declaration is spotted in the raw text. The match
  // ignores case and context, so "<!doctype", "<!Entity" inside a comment and "<!ENTITY" inside
  // CDATA are all refused.
  const std::string NOT_PLAIN = "This file is not a plain GPX or KML file.";
  // One point without a position refuses the whole file, even a waypoint that would have been
  // passed over in favour of track points. A namespaced x:lat does not count as lat.
  const std::string NO_POSITION = "The file has a point without a position.";
  // A well-formed file that yields nothing is an error and not an empty path. Coordinates that are
  // empty or hold only blanks, tabs and line ends fall under this too.
  const std::string NONE = "No points found in the file.";
  // Each points entry is {latitude, longitude}, whichever format the text is in.
  const ReadCase cases[] = {
      {"track points",
       gpx(R"(<trk><trkseg><trkpt lat="48.85" lon="2.35"/><trkpt lat="48.86" lon="2.36"><ele>5</ele></trkpt></trkseg></trk>)"),
       {{48.85, 2.35}, {48.86, 2.36}},
       ""},
      {"byte-order mark and blank lines first",
       "\xEF\xBB\xBF\n\n  " + gpx(R"(<wpt lat="1" lon="2"/>)") + "\n\n",
       {{1, 2}},
       ""},
      {"track points win over waypoints",
       gpx(R"(<wpt lat="9" lon="9"/><trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk><wpt lat="8" lon="8"/>)"),
       {{1, 2}},
       ""},
      {"route points win over waypoints",
       gpx(R"(<wpt lat="9" lon="9"/><rte><rtept lat="3" lon="4"/><rtept lat="5" lon="6"/></rte>)"),
       {{3, 4}, {5, 6}},
       ""},
      {"waypoints alone", gpx(R"(<wpt lat="-1.5" lon="-2.5"/>)"), {{-1.5, -2.5}}, ""},
      {"tracks and segments joined in order",
       gpx(R"(<trk><trkseg><trkpt lat="1" lon="1"/></trkseg><trkseg><trkpt lat="2" lon="2"/></trkseg></trk><trk><trkseg><trkpt lat="3" lon="3"/></trkseg></trk>)"),
       {{1, 1}, {2, 2}, {3, 3}},
       ""},
      {"GPX 1.0",
       R"(<gpx version="1.0" xmlns="http://www.topografix.com/GPX/1/0"><trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>)",
       {{1, 2}},
       ""},
      {"no namespace", R"(<gpx><trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>)", {{1, 2}}, ""},
      {"namespace prefix",
       R"(<g:gpx xmlns:g="http://www.topografix.com/GPX/1/1"><g:trk><g:trkseg><g:trkpt lat="1" lon="2"/></g:trkseg></g:trk></g:gpx>)",
       {{1, 2}},
       ""},
      {"encoding in the declaration is not applied again",
       R"(<?xml version="1.0" encoding="ISO-8859-1"?><gpx><wpt lat="1" lon="2"><name>Zürich</name></wpt></gpx>)",
       {{1, 2}},
       ""},
      {"KML tuples with altitude, tabs and lines",
       kml("<Placemark><LineString><coordinates>\n\t\t2.35,48.85,35\n\t\t2.36,48.86\n\t</coordinates></"
           "LineString></Placemark>"),
       {{48.85, 2.35}, {48.86, 2.36}},
       ""},
      {"KML placemarks in document order",
       kml("<Placemark><Point><coordinates>1,2</coordinates></Point></Placemark>"
           "<Placemark><Point><coordinates>3,4</coordinates></Point></Placemark>"
           "<Folder><Placemark><Point><coordinates>5,6,0</coordinates></Point></Placemark></Folder>"),
       {{2, 1}, {4, 3}, {6, 5}},
       ""},
      {"KML CDATA and references",
       kml("<Placemark><Point><coordinates><![CDATA[1,2]]> 3&#44;4 <!-- c --> "
           "5,6</coordinates></Point></Placemark>"),
       {{2, 1}, {4, 3}, {6, 5}},
       ""},
      {"KML text before a child element only",
       kml("<Placemark><coordinates>1,2<x>9,9</x>3,4</coordinates></Placemark>"),
       {{2, 1}},
       ""},
      {"GPX points win over KML coordinates",
       R"(<root><coordinates>1,2</coordinates><wpt lat="7" lon="8"/></root>)",
       {{7, 8}},
       ""},
      {"CRLF line ends", "<gpx>\r\n<wpt lat=\"1\"\r\n lon=\"2\"/>\r\n</gpx>\r\n", {{1, 2}}, ""},
      // Refused before parsing.
      {"document type",
       R"(<?xml version="1.0"?><!DOCTYPE gpx><gpx><wpt lat="1" lon="2"/></gpx>)",
       {},
       NOT_PLAIN},
      {"document type in lower case", R"(<!doctype gpx><gpx><wpt lat="1" lon="2"/></gpx>)", {}, NOT_PLAIN},
      {"entity only in a comment",
       R"(<gpx><!-- <!Entity x "y"> --><wpt lat="1" lon="2"/></gpx>)",
       {},
       NOT_PLAIN},
      // The guard looks at the text as written: an escaped "&lt;!ENTITY" is only character data.
      {"escaped entity word in an attribute",
       R"(<gpx note="&lt;!ENTITY"><wpt lat="1" lon="2"/></gpx>)",
       {{1, 2}},
       ""},
      {"entity word in CDATA", R"(<gpx><![CDATA[<!ENTITY]]><wpt lat="1" lon="2"/></gpx>)", {}, NOT_PLAIN},
      // Positions.
      {"lat without lon", gpx(R"(<trk><trkseg><trkpt lat="1"/></trkseg></trk>)"), {}, NO_POSITION},
      {"lon without lat", gpx(R"(<wpt lon="1"/>)"), {}, NO_POSITION},
      {"a prefixed lat is not the lat",
       R"(<gpx xmlns:x="urn:x"><wpt x:lat="1" lon="2"/></gpx>)",
       {},
       NO_POSITION},
      {"waypoint without position beside sound track points",
       gpx(R"(<trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk><wpt name="x"/>)"),
       {},
       NO_POSITION},
      {"latitude 95",
       gpx(R"(<trk><trkseg><trkpt lat="95" lon="2"/></trkseg></trk>)"),
       {},
       "Latitude must be -90 to 90 and longitude -180 to 180."},
      {"KML point out of range",
       kml("<Placemark><Point><coordinates>181,0</coordinates></Point></Placemark>"),
       {},
       "Latitude must be -90 to 90 and longitude -180 to 180."},
      // Nothing there.
      {"no points", gpx("<metadata><name>x</name></metadata>"), {}, NONE},
      {"only blanks in coordinates",
       kml("<Placemark><Point><coordinates> \n\t </coordinates></Point></Placemark>"),
       {},
       NONE},
      {"empty coordinates", kml("<Placemark><Point><coordinates/></Point></Placemark>"), {}, NONE},
      // Not well-formed.
      {"empty text", "", {}, "Cannot read the file: ", true},
      {"only a byte-order mark and blanks", "\xEF\xBB\xBF  \n", {}, "Cannot read the file: ", true},
      {"unclosed element", "<gpx><wpt lat=\"1\" lon=\"2\">", {}, "Cannot read the file: ", true},
      {"mismatched end tag", "<gpx></kml>", {}, "Cannot read the file: ", true},
      {"two root elements", "<gpx/><gpx/>", {}, "Cannot read the file: ", true},
      {"text after the root",
       "<gpx><wpt lat=\"1\" lon=\"2\"/></gpx>junk",
       {},
       "Cannot read the file: ",
       true},
      {"undeclared prefix",
       "<g:gpx><g:wpt lat=\"1\" lon=\"2\"/></g:gpx>",
       {},
       "Cannot read the file: ",
       true},
      {"undeclared attribute prefix",
       "<gpx><wpt q:lat=\"1\" lat=\"1\" lon=\"2\"/></gpx>",
       {},
       "Cannot read the file: ",
       true},
      {"plain text", "hello", {}, "Cannot read the file: ", true},
      {"text before the root",
       "junk<gpx><wpt lat=\"1\" lon=\"2\"/></gpx>",
       {},
       "Cannot read the file: ",
       true},
      {"declaration after the root",
       "<gpx><wpt lat=\"1\" lon=\"2\"/></gpx><?xml version=\"1.0\"?>",
       {},
       "Cannot read the file: ",
       true},
      {"duplicate attribute",
       "<gpx><wpt lat=\"1\" lat=\"3\" lon=\"2\"/></gpx>",
       {},
       "Cannot read the file: ",
       true},
      {"comments around the root", "<!-- a --><gpx><wpt lat=\"1\" lon=\"2\"/></gpx><!-- b -->", {{1, 2}}, ""},
      // Not well-formed, though a lenient parser reads a tree from each.
      {"bare ampersand in text",
       gpx(R"(Tom & Jerry<wpt lat="1" lon="2"/>)"),
       {},
       "Cannot read the file: ",
       true},
      {"bare ampersand in an attribute",
       gpx(R"(<wpt lat="1" lon="2" name="a & b"/>)"),
       {},
       "Cannot read the file: ",
       true},
      {"undefined entity", gpx(R"(&nbsp;<wpt lat="1" lon="2"/>)"), {}, "Cannot read the file: ", true},
      {"less-than in an attribute",
       gpx(R"(<wpt lat="1" lon="2" name="a<b"/>)"),
       {},
       "Cannot read the file: ",
       true},
      {"reference to character zero",
       gpx(R"(&#0;<wpt lat="1" lon="2"/>)"),
       {},
       "Cannot read the file: ",
       true},
      {"reference to a control character",
       gpx(R"(<wpt lat="1" lon="2" name="&#x1;"/>)"),
       {},
       "Cannot read the file: ",
       true},
      {"control character in text",
       gpx("\x01<wpt lat=\"1\" lon=\"2\"/>"),
       {},
       "Cannot read the file: ",
       true},
      {"control character in an attribute",
       gpx("<wpt lat=\"1\" lon=\"2\" name=\"\x1f\"/>"),
       {},
       "Cannot read the file: ",
       true},
      {"zero byte in text",
       gpx(std::string("a\0b", 3) + "<wpt lat=\"1\" lon=\"2\"/>"),
       {},
       "Cannot read the file: ",
       true},
      {"double hyphen in a comment",
       gpx(R"(<!-- a -- b --><wpt lat="1" lon="2"/>)"),
       {},
       "Cannot read the file: ",
       true},
      {"end of CDATA in text", gpx(R"(a ]]> b<wpt lat="1" lon="2"/>)"), {}, "Cannot read the file: ", true},
      {"declaration after a comment",
       R"(<!-- c --><?xml version="1.0"?><gpx><wpt lat="1" lon="2"/></gpx>)",
       {},
       "Cannot read the file: ",
       true},
      {"invalid UTF-8", gpx("<wpt lat=\"1\" lon=\"2\" name=\"\xff\"/>"), {}, "Cannot read the file: ", true},
      {"unquoted attribute", "<gpx><wpt lat=1 lon=\"2\"/></gpx>", {}, "Cannot read the file: ", true},
      // A fault of the text further on wins over a bad point before it: the text is read whole first.
      {"bad point then a broken text",
       gpx(R"(<wpt lat="95" lon="2"/>&bad;)"),
       {},
       "Cannot read the file: ",
       true},
      {"missing position then a broken text",
       gpx(R"(<wpt lat="1"/><a></b>)"),
       {},
       "Cannot read the file: ",
       true},
      // Predefined entities and character references are fine.
      {"predefined entities",
       gpx(R"(<wpt lat="1" lon="2" name="&lt;&gt;&amp;&apos;&quot;&#233;&#x1F600;"/>)"),
       {{1, 2}},
       ""},
  };
  // The table runs in one test, so each check carries the case's name; without it a failure would
  // not tell which input was at fault.
  for (const auto& c : cases) {
    if (c.failure.empty()) {
      // An exception is turned into a failure under the case's name, so the rest of the table
      // still runs.
      try {
        EXPECT_EQ(parse_track(c.text), c.points) << c.what;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.what << ": " << e.what();
      }
      continue;
    }
    // Here returning normally is the fault, and the point count hints at what was wrongly
    // accepted. Only Error is caught: a different exception type leaves the loop and fails the
    // test, so a foreign exception can't pass as a proper refusal.
    try {
      Path got = parse_track(c.text);
      ADD_FAILURE() << c.what << " gave " << got.size() << " points";
    } catch (const Error& e) {
      if (c.failure_is_prefix) {
        // Taking the first characters of a message shorter than the prefix yields the whole
        // message, so the comparison fails cleanly and does not throw.
        EXPECT_EQ(e.message().substr(0, c.failure.size()), c.failure) << c.what << ": " << e.message();
        // Strictly longer: a bare "Cannot read the file: " with no reason behind it is not enough.
        EXPECT_GT(e.message().size(), c.failure.size()) << c.what;
      } else {
        EXPECT_EQ(e.message(), c.failure) << c.what;
      }
    }
  }
}

// Covers values that are present but unusable, as opposed to a missing lat or lon. "0x10" guards
// against number readers such as strtod, which would take it as 16. In "1,2 3" the first tuple is
// sound, yet the second has no comma, so nothing of the file is kept.
TEST(ParseTrack, OtherFailuresOfPointValues) {
  // Empty or non-number values and KML tuples without a comma fail with a ValueError.
  const std::string texts[] = {
      gpx(R"(<wpt lat="" lon="2"/>)"),
      gpx(R"(<wpt lat="north" lon="2"/>)"),
      gpx(R"(<wpt lat="0x10" lon="2"/>)"),
      kml("<Placemark><Point><coordinates>1,2 3</coordinates></Point></Placemark>"),
      kml("<Placemark><Point><coordinates>,2</coordinates></Point></Placemark>"),
  };
  for (const auto& text : texts) {
    try {
      parse_track(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      // The wording is left open here; the kind is fixed, and the message must not be empty.
      EXPECT_EQ(e.kind(), Kind::ValueError) << text;
      EXPECT_FALSE(e.message().empty()) << text;
    }
  }
}

TEST(ParseTrack, UnreadableTextSaysWhatAndWhere) {
  const struct {
    std::string text;
    std::string failure;
  } cases[] = {
      {"", "Cannot read the file: no element found: line 1, column 1"},
      {"<gpx>\n  &nbsp;</gpx>", "Cannot read the file: undefined entity: line 2, column 3"},
      {"<gpx><wpt/></gpx>junk", "Cannot read the file: junk after document element: line 1, column 18"},
      {"<g:gpx/>", "Cannot read the file: unbound prefix: line 1, column 1"},
      {"<!-- c -->\n<?xml version=\"1.0\"?><gpx/>",
       "Cannot read the file: XML or text declaration not at start of entity: line 2, column 1"},
  };
  for (const auto& c : cases) {
    try {
      parse_track(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::ValueError) << c.text;
      EXPECT_EQ(e.message(), c.failure) << c.text;
    }
  }
}

// Guards against work that grows with the square of the input. There is no time limit in the code,
// so a slow method shows up as a test that drags on and not as a failed check.
TEST(ParseTrack, ManyAttributesAndDeepNestingAreRead) {
  // 32,000 attributes on one element: duplicates are still found, and a clean one reads.
  std::string many;
  // The names run from a0 to a31999. Comparing every pair would take about 32,000 x 32,000 / 2 =
  // 512 million comparisons, so duplicates have to be found in a cheaper way.
  for (int i = 0; i < 32000; ++i) many += " a" + std::to_string(i) + "=\"x\"";
  EXPECT_EQ(parse_track("<gpx><wpt lat=\"1\" lon=\"2\"" + many + "/></gpx>"), (Path{{1, 2}}));
  // a17 already stands near the front of the list, so the repeat at the very end is found only if
  // the check reaches across all the attributes.
  EXPECT_THROW(parse_track("<gpx><wpt lat=\"1\" lon=\"2\"" + many + " a17=\"y\"/></gpx>"), Error);
  // 80,000 levels of prefixed elements, each prefix looked up through every level above it.
  std::string deep = "<k:kml xmlns:k=\"urn:k\">";
  // Only the root declares k, so a lookup that climbs level by level takes up to 80,000 steps for
  // the innermost element, and about 3.2 billion over all of them.
  for (int i = 0; i < 80000; ++i) deep += "<k:a>";
  deep += "<k:coordinates>2,1</k:coordinates>";
  for (int i = 0; i < 80000; ++i) deep += "</k:a>";
  deep += "</k:kml>";
  EXPECT_EQ(parse_track(deep), (Path{{1, 2}}));
}

// The only point sits at the innermost of 100,000 levels, so it can't be found without going all
// the way down. Code that calls itself once per level, whether to parse, to search or to free a
// tree, could run out of stack here and take the whole test program down.
TEST(ParseTrack, DeepNestingDoesNotExhaustTheStack) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<a>";
  text += "<wpt lat=\"1\" lon=\"2\"/>";
  for (int i = 0; i < 100000; ++i) text += "</a>";
  EXPECT_EQ(parse_track(text), (Path{{1, 2}}));
}

// The output is compared byte for byte, so attribute order, the creator, the line breaks and the
// fixed name Route are all part of the contract. GPX gives lat before lon, while KML gives
// longitude, latitude and a constant altitude of 0.
TEST(ExportTrack, ExactText) {
  const json path = json::parse("[[48.85, 2.35], [48.86, 2.36]]");
  const std::string gpx_text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"Zelvor\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>"
      "<trkpt lat=\"48.85\" lon=\"2.35\"/><trkpt lat=\"48.86\" lon=\"2.36\"/></trkseg></trk></gpx>\n";
  const std::string kml_text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document><Placemark><name>Route</name><LineString>"
      "<coordinates>2.35,48.85,0 2.36,48.86,0</coordinates></LineString></Placemark></Document></kml>\n";
  // The kind is a JSON value so that the table can hold null and a number. Only the exact text
  // "kml" selects KML; everything else here, even "KML" in capitals, gives GPX without an error.
  struct Case {
    json kind;
    std::string text;
  } cases[] = {
      {"kml", kml_text}, {"gpx", gpx_text},   {"KML", gpx_text},
      {"", gpx_text},    {nullptr, gpx_text}, {7, gpx_text},
  };
  // dump() is needed for the label because kind is not always a string.
  for (const auto& c : cases) EXPECT_EQ(export_track(path, c.kind), c.text) << c.kind.dump();
}

// An empty path is not refused: it gives a complete document whose segment or coordinate list is
// empty, written as a start and an end tag and not as a self-closing element.
TEST(ExportTrack, EmptyPath) {
  EXPECT_EQ(
      export_track(json::array(), "kml"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
      "<Placemark><name>Route</name><LineString><coordinates></coordinates></LineString></Placemark></"
      "Document></kml>\n");
  EXPECT_EQ(export_track(json::array(), "gpx"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"Zelvor\" "
            "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg></trkseg></trk></gpx>\n");
}

// Numbers keep the type the JSON text gave them: 48 stays "48" and 48.0 stays "48.0". Floats use
// the shortest text that reads back to the same value, so 1E2 becomes "100.0" and 0.00001 becomes
// "1e-05". The largest 64-bit unsigned integer must not pass through a double, which would round
// it up to 18446744073709551616. Each path pair is latitude first, so the expected KML text has
// the two swapped.
TEST(ExportTrack, NumberTextAsTheJsonReaderGaveIt) {
  struct Case {
    const char* path;
    const char* coordinates;  // KML coordinate text
  } cases[] = {
      {"[[48, 2]]", "2,48,0"},
      {"[[48.0, 2.0]]", "2.0,48.0,0"},
      {"[[0.00001, -0.000015]]", "-1.5e-05,1e-05,0"},
      {"[[0.0, -0.0]]", "-0.0,0.0,0"},
      {"[[1e16, 1E2]]", "100.0,1e+16,0"},
      {"[[95, 200]]", "200,95,0"},  // no range test on export
      {"[[-90, 18446744073709551615]]", "18446744073709551615,-90,0"},
      {"[[0.1, 0.30000000000000004]]", "0.30000000000000004,0.1,0"},
  };
  for (const auto& c : cases) {
    std::string text = export_track(json::parse(c.path), "kml");
    // Including both tags makes this a match of the whole list; a bare search for "2,48,0" would
    // also succeed inside "12,48,0".
    EXPECT_NE(text.find(std::string("<coordinates>") + c.coordinates + "</coordinates>"), std::string::npos)
        << c.path << "\n"
        << text;
    // One line break follows the declaration and one ends the text; the document itself stays on a
    // single line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
  // GPX follows the same number rule, integer and float side by side, without the swap.
  EXPECT_NE(export_track(json::parse("[[48, 2.5]]"), "gpx").find("<trkpt lat=\"48\" lon=\"2.5\"/>"),
            std::string::npos);
}

// Values are placed into markup, so anything but a number must be turned away: the text
// 2"/><evil/> would otherwise close the attribute and add an element of its own. Booleans and null
// are no numbers either, a pair has exactly two entries, and the outermost value must be an array
// of such pairs.
TEST(ExportTrack, RefusesWhatIsNotANumberPair) {
  const char* paths[] = {
      R"([["48", 2]])", R"([[48, "2\"/><evil/>"]])",
      R"([[true, 2]])", R"([[null, 2]])",
      R"([[48]])",      R"([[48, 2, 3]])",
      R"([48])",        R"({"a": 1})",
      R"("text")",      R"([[[1], 2]])",
  };
  for (const char* p : paths) {
    // Both formats are tried with each path, so the check can't be lost in one of the two writers.
    for (const char* kind : {"gpx", "kml"}) {
      try {
        export_track(json::parse(p), kind);
        ADD_FAILURE() << p;
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Kind::ValueError) << p;
      }
    }
  }
}

// The comparison is exact, without tolerance, so export must write enough digits to restore each
// double. The path includes the limits 90 and -180, which the range check has to accept, and
// 0.00001, which is written with an exponent the reader must understand.
TEST(Tracks, ExportThenReadGivesThePointsBack) {
  const json path =
      json::parse("[[48.8584, 2.2945], [-33.8688, 151.2093], [0.00001, -179.99999], [90, -180], [0, 0]]");
  Path expected;
  // Integers such as 90 are converted to double here, since the points read back hold no trace of
  // the original JSON type.
  for (const auto& p : path) expected.push_back({p[0].get<double>(), p[1].get<double>()});
  EXPECT_EQ(parse_track(export_track(path, "gpx")), expected);
  EXPECT_EQ(parse_track(export_track(path, "kml")), expected);
}

}  // namespace
}  // namespace zelvor
