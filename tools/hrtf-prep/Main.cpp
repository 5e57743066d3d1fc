// Prepares Debian's MIT KEMAR set for rendering on headphones (see HrtfPreparation.h) and writes it as the SOFA file
// the build embeds as the built-in HRTF set.
//
//   arv-hrtf-prep <measured.sofa> <prepared.sofa>

#include "hrtf-prep/HrtfPreparation.h"

#include <cstdio>
#include <fstream>
#include <string>

// Exits with 2 on a wrong argument count, 1 when preparation fails (its message on stderr) and 0
// otherwise.
int main (int argc, char** argv)
{
    using namespace arv::hrtfprep;

    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s <measured.sofa> <prepared.sofa>\n", argv[0]);
        return 2;
    }

    // These become the written file's global attributes; prepareSofaFile also adds History and the
    // convention's own attributes.
    const std::map<std::string, std::string> credits {
        { "Title", "MIT KEMAR, normal pinna, diffuse-field equalised" },
        { "DatabaseName", "MIT KEMAR" },
        { "ListenerShortName", "KEMAR normal pinna" },
        { "Organization", "MIT Media Lab" },
        { "AuthorContact", "Bill Gardner and Keith Martin, MIT Media Lab, 1994" },
        { "License", "Free to use provided the authors are cited" },
        { "References", "B. Gardner and K. Martin, HRTF Measurements of a KEMAR Dummy-Head Microphone, MIT Media Lab Perceptual "
                        "Computing Technical Report 280, 1994" },
        { "Comment", "Prepared for binaural rendering on headphones by Aurivale's build from the measured responses of "
                     "libmysofa's MIT_KEMAR_normal_pinna.sofa (taken at KEMAR's eardrum), resampled to 48 kHz." },
    };

    PreparationReport report;
    // prepareSofaFile returns an empty string on success, so any text here is the error to print.
    if (const auto error = prepareSofaFile (argv[1], argv[2], credits, &report); ! error.empty())
    {
        std::fprintf (stderr, "%s\n", error.c_str());
        return 1;
    }

    // Opening at the end makes tellg the written file's size, which is printed along with the
    // report's History text.
    std::ifstream written (argv[2], std::ios::binary | std::ios::ate);
    std::printf ("%s: %lld bytes\n%s\n", argv[2], (long long) written.tellg(), report.history.c_str());
    return 0;
}
