// The checks that stand before JUCE's state readers: what they let through, and what they refuse.

#include "StateInputCheck.h"

#include <juce_data_structures/juce_data_structures.h>
#if JUCE_MODULE_AVAILABLE_juce_audio_processors
#include <juce_audio_processors/juce_audio_processors.h>
#endif

#include <gtest/gtest.h>

#include <string>

using namespace arv::stateInput;

namespace
{
bool xmlPasses (const std::string& text, const Limits& limits = {}) { return isSafeXmlText (text.data(), text.size(), limits); }

std::string nested (int levels, const std::string& inner = {})
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<a>";
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += "</a>";
    return text;
}

std::string repeated (const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

juce::MemoryBlock treeBinary (const juce::ValueTree& tree)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    tree.writeToStream (out);
    out.flush(); // trims the block to what was written
    return block;
}

bool treePasses (const juce::MemoryBlock& block, const Limits& limits = {})
{
    return isSafeValueTreeBinary (block.getData(), block.getSize(), limits);
}

juce::ValueTree nestedTree (int levels)
{
    juce::ValueTree root ("T");
    auto inner = root;
    for (int i = 1; i < levels; ++i)
    {
        juce::ValueTree child ("T");
        inner.appendChild (child, nullptr);
        inner = child;
    }
    return root;
}
} // namespace

TEST (StateInputCheck, XmlThatJuceWritesOrAPersonEditsPasses)
{
    juce::XmlElement state ("ARV_STATE");
    state.setAttribute ("presetName", juce::CharPointer_UTF8 ("Mix \"A\" & <B> \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa7 \n"));
    for (int i = 0; i < 28; ++i)
    {
        auto* param = state.createNewChildElement ("PARAM");
        param->setAttribute ("id", "p" + juce::String (i));
        param->setAttribute ("value", i * 0.5);
    }
    auto* routing = state.createNewChildElement ("ROUTING_MATRIX");
    for (int i = 0; i < 64 * 64; ++i)
        routing->createNewChildElement ("ROUTE")->setAttribute ("gainDb", -1.5);

    const std::string singleLine = state.toString (juce::XmlElement::TextFormat().singleLine()).toStdString();
    const std::string pretty = state.toString().toStdString();
    EXPECT_TRUE (xmlPasses (singleLine));
    EXPECT_TRUE (xmlPasses (pretty));

    const std::string handEdited[] = {
        "<!-- mine --><?xml version='1.0'?>\r\n<?app hint?><ROOT a='1' b = \"2\"><!-- x --><C/> text &amp; &LT; &#233; &#x1F3A7;"
        "<![CDATA[<not><markup>]]></ROOT >",
        "<a/>",
        "<a></a> anything may follow the root < &",
        std::string ("<a/>\0<<<<", 9),  // the reader stops at the first NUL
        "<a b='&#55296;'>&#xDFFF;</a>", // what JUCE writes for a lone surrogate in a string (a Windows file name may hold one)
        "<a v='1e308' w='-2.5E-320' x=' 7e000000000012' y='Take e1234567890' z='1e999999999'/>", // exponents a parser's int holds
    };
    for (const auto& text : handEdited)
        EXPECT_TRUE (xmlPasses (text)) << text;
}

TEST (StateInputCheck, NestingAndCountsStopAtTheLimits)
{
    Limits limits;
    EXPECT_TRUE (xmlPasses (nested (limits.maxDepth), limits));
    EXPECT_FALSE (xmlPasses (nested (limits.maxDepth + 1), limits));
    EXPECT_FALSE (xmlPasses (nested (30000), limits));
    EXPECT_TRUE (xmlPasses (nested (limits.maxDepth, "<b/>"), limits)); // an empty element opens no level

    // The root is an element too.
    EXPECT_TRUE (xmlPasses ("<r>" + repeated ("<b/>", limits.maxElements - 1) + "</r>", limits));
    EXPECT_FALSE (xmlPasses ("<r>" + repeated ("<b/>", limits.maxElements) + "</r>", limits));

    EXPECT_TRUE (xmlPasses ("<r " + repeated ("a=\"\" ", limits.maxAttributesPerElement) + "/>", limits));
    EXPECT_FALSE (xmlPasses ("<r " + repeated ("a=\"\" ", limits.maxAttributesPerElement + 1) + "/>", limits));

    Limits fewAttributes;
    fewAttributes.maxAttributes = 10;
    EXPECT_TRUE (xmlPasses ("<r>" + repeated ("<b x='1' y='2'/>", 5) + "</r>", fewAttributes));
    EXPECT_FALSE (xmlPasses ("<r>" + repeated ("<b x='1' y='2'/>", 5) + "<b z='3'/></r>", fewAttributes));

    Limits small;
    small.maxBytes = 100;
    EXPECT_FALSE (xmlPasses (std::string (100, ' ') + "<a/>", small));
    EXPECT_TRUE (xmlPasses ("<a>" + std::string (80, 'x') + "</a>", small));
}

TEST (StateInputCheck, XmlOutsideThePlainFormIsRefused)
{
    const std::string refused[] = {
        "",
        "   ",
        "text before <a/>",
        "<!DOCTYPE a [<!ENTITY e \"<a><a>\">]><a>&e;</a>", // entities that expand into markup, or into billions
        "<a>&e;</a>",                                      // a name the reader would look up in a document type
        "<a>&<b><b>;</a>",                                 // the reader takes everything up to ';' as a name
        "<a>&amp</a>",
        "<a>&#;</a>",
        "<a>&#0;</a>",
        "<a>&#1114112;</a>",
        "<a>&#x110000;</a>",
        "<a b=c/>",
        "<a b/>",
        "<a b='1' c=\"2'/>",
        "<a b='&x;'/>",
        "<a b='x&y'/>",
        "< a/>",
        "<a><!ELEMENT b></a>",
        "<a><!-- never closed </a>",
        "<a><![CDATA[ never closed </a>",
        "<a><?pi?>text</a>", // the parser's text reading steps back onto the instruction, for ever
        "<a><?pi?><b/></a>",
        "<a>",
        "<a></>",
        "<a/ >",
        "\xef\xbb\xbf<a/>", // a byte-order mark: the reader finds no element either
        "<a>\xc0\xbc"
        "a></a>",                     // an overlong '<' that the reader's decoder would turn into markup
        "<a>\x80</a>",                // a lone continuation byte
        "<a>\xed\xa0\x80</a>",        // an encoded surrogate
        "<a>\xf4\x90\x80\x80</a>",    // above U+10FFFF
        "<a>\xe2\x82</a>",            // cut short
        "<\xc3\xa9/>",                // names are ASCII here
        std::string ("<a>\0</a>", 8), // the text ends at the NUL, inside the root
        "<a value='1e3910434530'/>",  // JUCE's number parser would overflow its int exponent reading these
        "<a value=' -.5E+00012345678901'/>",
    };
    for (const auto& text : refused)
        EXPECT_FALSE (xmlPasses (text)) << text;
}

TEST (StateInputCheck, BlobFramingIsCheckedAsTheReaderReadsIt)
{
    const auto blob = [] (std::uint32_t magic, std::int32_t length, const std::string& text)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        out.writeInt ((int) magic);
        out.writeInt (length);
        out.write (text.data(), text.size());
        out.flush(); // trims the block to what was written
        return block;
    };
    const auto passes = [] (const juce::MemoryBlock& b) { return isSafeXmlBlob (b.getData(), b.getSize()); };

    EXPECT_TRUE (passes (blob (0x21324356, 4, "<a/>")));
    EXPECT_TRUE (passes (blob (0x21324356, 1000, "<a/>")));          // a length past the end: the reader uses what is there
    EXPECT_TRUE (passes (blob (0x21324356, 4, "<a/><<<<<<<<<<<<"))); // past the length: never read
    EXPECT_FALSE (passes (blob (0x21324356, 3, "<a/>")));
    EXPECT_FALSE (passes (blob (0x21324357, 4, "<a/>")));
    EXPECT_FALSE (passes (blob (0x21324356, 0, "<a/>")));
    EXPECT_FALSE (passes (blob (0x21324356, -4, "<a/>")));
    EXPECT_FALSE (passes (blob (0x21324356, 4, "")));
    EXPECT_FALSE (isSafeXmlBlob (nullptr, 100));

#if JUCE_MODULE_AVAILABLE_juce_audio_processors // JUCE's own writer, where the program links it (not the Windows one)
    juce::MemoryBlock deep;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (juce::String (nested (60))), deep);
    EXPECT_TRUE (passes (deep));
#endif
    const auto tooDeep = blob (0x21324356, 7 * 30000, nested (30000));
    EXPECT_FALSE (passes (tooDeep));
}

TEST (StateInputCheck, ValueTreesJuceWritesPass)
{
    juce::ValueTree tree ("JUCEPrivateData");
    tree.setProperty ("Bypass", true, nullptr);
    EXPECT_TRUE (treePasses (treeBinary (tree)));

    juce::ValueTree rich ("STATE");
    rich.setProperty ("int", 7, nullptr);
    rich.setProperty ("int64", (juce::int64) 1 << 40, nullptr);
    rich.setProperty ("double", 0.25, nullptr);
    rich.setProperty ("off", false, nullptr);
    rich.setProperty ("text", juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")), nullptr);
    rich.setProperty ("binary", juce::var (juce::MemoryBlock (300)), nullptr);
    juce::Array<juce::var> inner { 1, "two", juce::var (juce::Array<juce::var> { 3.0 }) };
    rich.setProperty ("array", juce::var (inner), nullptr);
    rich.setProperty ("none", juce::var(), nullptr);
    for (int i = 0; i < 100; ++i)
        rich.appendChild (juce::ValueTree ("CHILD").setProperty ("i", i, nullptr), nullptr);
    EXPECT_TRUE (treePasses (treeBinary (rich)));

    Limits limits;
    EXPECT_TRUE (treePasses (treeBinary (nestedTree (limits.maxDepth)), limits));
    EXPECT_FALSE (treePasses (treeBinary (nestedTree (limits.maxDepth + 1)), limits));

    // Thirty thousand levels, written directly (building such a tree takes JUCE quadratic time).
    std::string levels;
    for (int i = 0; i < 30000; ++i)
        levels.append ("T\0\0\1\1", 5); // a type, no properties, one child
    levels.append ("T\0\0\0", 4);
    const juce::MemoryBlock deep (levels.data(), levels.size());
    EXPECT_FALSE (treePasses (deep, limits));
}

TEST (StateInputCheck, ValueTreeCountsAndLengthsMustFitTheData)
{
    // Hand-made: a type, the property count, each property (name, var), then the child count.
    const auto bytes = [] (std::initializer_list<int> values)
    {
        juce::MemoryBlock block;
        for (auto v : values)
            block.append (&v, 1);
        return block;
    };
    const auto T = 'T', P = 'p';

    EXPECT_TRUE (treePasses (bytes ({ T, 0, 0, 0 })));                                              // no properties, no children
    EXPECT_TRUE (treePasses (bytes ({ T, 0, 1, 1, P, 0, 1, 1, 2, 0 })));                            // p = true
    EXPECT_TRUE (treePasses (bytes ({ T, 0, 0, 1, 1, T, 0, 0, 0 })));                               // one child
    EXPECT_TRUE (treePasses (bytes ({ T, 0, 1, 1, P, 0, 1, 4, 5, 'a', 'b', 0, 0 })));               // p = "ab"
    EXPECT_TRUE (treePasses (bytes ({ T, 0, 1, 1, P, 0, 1, 9, 7, 1, 2, 1, 1, 2, 1, 2, 7, 0, 0 }))); // p = [ true, [] ]

    const juce::MemoryBlock refused[] = {
        bytes ({}),
        bytes ({ 0, 0, 0 }),                                                 // no type
        bytes ({ T, 0 }),                                                    // cut short
        bytes ({ T, 0, 0x81, 1, 0 }),                                        // a negative property count
        bytes ({ T, 0, 4, 0xff, 0xff, 0xff, 0x7f, 0 }),                      // two billion properties
        bytes ({ T, 0, 0, 4, 0xff, 0xff, 0xff, 0x7f }),                      // two billion children, reserved before any is read
        bytes ({ T, 0, 0, 5, 1, 1, 1, 1, 1 }),                               // a count wider than four bytes
        bytes ({ T, 0, 1, 1, 0, 1, 2, 0 }),                                  // an empty property name
        bytes ({ T, 0, 1, 1, P, 0, 4, 0xff, 0xff, 0xff, 0x7f, 8, 0 }),       // two gigabytes of binary, allocated before reading
        bytes ({ T, 0, 1, 1, P, 0, 1, 10, 5, 'a', 0 }),                      // a text longer than what is left
        bytes ({ T, 0, 1, 1, P, 0, 1, 3, 7, 4, 0xff, 0xff, 0xff, 0x7f, 0 }), // two billion array elements
        bytes ({ T, 0, 1, 1, P, 0, 1, 5, 1, 1, 2 }),                         // an int cut short
    };
    for (const auto& block : refused)
        EXPECT_FALSE (treePasses (block)) << juce::String::toHexString (block.getData(), (int) block.getSize());

    // Arrays nest like trees: a hundred arrays, each holding the next, the last holding nothing.
    juce::MemoryBlock deepArrays = bytes ({ T, 0, 1, 1, P, 0 });
    for (int i = 0; i < 100; ++i)
        deepArrays.append (bytes ({ 1, 3, 7, 1, 1 }).getData(), 5);
    deepArrays.append (bytes ({ 0, 0 }).getData(), 2);
    EXPECT_FALSE (treePasses (deepArrays));
    Limits deeper;
    deeper.maxDepth = 120;
    EXPECT_TRUE (treePasses (deepArrays, deeper));
}
