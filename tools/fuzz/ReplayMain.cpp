// Runs a fuzz target once on each given input (a file, or every file in a folder), the way a libFuzzer binary runs
// the files it is given: for builds without libFuzzer (g++), whose ctest replays the inputs that once broke
// something. Arguments that start with '-' are libFuzzer's options and are ignored, so both take one command line.
// These builds have no UBSan to halt on what a state check is there to keep out, so the replay asserts it itself.

#include "FuzzSupport.h"
#include "StateInputCheck.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>

namespace
{
/** A number as JUCE writes one, with blanks around it at most: a sign, digits with a point, an exponent. */
bool isPlainDecimal (const juce::String& text)
{
    const auto t = text.trim();
    auto p = t.getCharPointer();
    const auto digits = [&p]
    {
        int n = 0;
        for (; p.isDigit(); ++p)
            ++n;
        return n;
    };

    if (*p == '+' || *p == '-')
        ++p;
    auto mantissa = digits();
    if (*p == '.')
    {
        ++p;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (*p == 'e' || *p == 'E')
    {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (digits() == 0)
            return false;
    }
    return p.isEmpty();
}

/** The same number, up to the last of 17 significant digits; below the smallest normal double JUCE gives 0. */
bool sameNumber (double juceValue, double cValue)
{
    if (juceValue == cValue || (std::abs (juceValue) < DBL_MIN && std::abs (cValue) < DBL_MIN))
        return true;
    return std::isfinite (juceValue) && std::isfinite (cValue) && std::abs (juceValue - cValue) <= 1.0e-15 * std::abs (cValue);
}

/** What the state check ensures the restore, asserted where no sanitizer halts on undefined behaviour: every number in a
    state it passes reads in JUCE as in the C library. JUCE's reader gathers an exponent in an int, and one of ten digits
    overflows it silently in a build without UBSan; the check refuses such numbers, so a state that reaches this point
    with one means the check let it through. */
void assertNumbersReadAsWritten (const juce::MemoryBlock& input)
{
    if (! arv::stateInput::isSafeXmlBlob (input.getData(), input.getSize()))
        return;
    const auto xml = juce::AudioProcessor::getXmlFromBinary (input.getData(), (int) input.getSize());
    if (xml == nullptr)
        return;

    std::function<void (const juce::XmlElement&)> visit = [&] (const juce::XmlElement& element)
    {
        for (int i = 0; i < element.getNumAttributes(); ++i)
        {
            const auto text = element.getAttributeValue (i);
            if (! isPlainDecimal (text))
                continue;
            const auto juceValue = text.getDoubleValue();
            const auto cValue = std::strtod (text.toRawUTF8(), nullptr);
            if (! sameNumber (juceValue, cValue))
                arvfuzz::fail ("the state check passed " + element.getTagName().toStdString() + " " +
                               element.getAttributeName (i).toStdString() + "=\"" + text.toStdString() + "\", which JUCE reads as " +
                               juce::String (juceValue).toStdString() + " and the C library as " + juce::String (cValue).toStdString());
        }
        for (const auto* child : element.getChildIterator())
            visit (*child);
    };
    visit (*xml);
}
} // namespace

int main (int argc, char* argv[])
{
    LLVMFuzzerInitialize (&argc, &argv);

    int count = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i][0] == '-')
            continue;
        const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[i]));
        auto files = path.isDirectory() ? path.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false)
                                        : juce::Array<juce::File> { path };
        files.sort();
        for (const auto& file : files)
        {
            juce::MemoryBlock input;
            if (! file.loadFileAsData (input))
            {
                std::cerr << "cannot read " << file.getFullPathName() << std::endl;
                return 1;
            }
            std::cout << "Running " << file.getFullPathName() << std::endl;
            assertNumbersReadAsWritten (input);
            LLVMFuzzerTestOneInput (static_cast<const std::uint8_t*> (input.getData()), input.getSize());
            ++count;
        }
    }
    std::cout << count << " inputs replayed, none failed" << std::endl;
    arvfuzz::shutDownJuce();
    return 0;
}
