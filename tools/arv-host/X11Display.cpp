/*
 * Holds an Xlib connection as an opaque pointer, cast back with asDisplay at each use; the
 * constructor opens it and probes for XTest, and the destructor closes it. capture reads an area
 * of the root window as a ZPixmap image and turns each pixel into 0xffrrggbb through Channel,
 * which finds each colour's position and width from the image's masks. The pointer methods send
 * XTest events and call XSync, so the server has handled each one before the call returns. One
 * process-wide handler counts X errors in an atomic and prints only the first.
 */
#include "X11Display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{
std::atomic<int> errorsSeen { 0 };

int countXError (Display*, XErrorEvent* event)
{
    // fetch_add returns the count before the increment, so only the first error prints; every
    // later one is only counted.
    if (errorsSeen.fetch_add (1) == 0)
        std::fprintf (stderr, "X error (code %d, request %d) reported once; further X errors are counted\n", (int) event->error_code,
                      (int) event->request_code);
    // Returning, instead of ending the process as Xlib's default handler does, lets the program go
    // on past the error.
    return 0;
}

Display* asDisplay (void* d) { return static_cast<Display*> (d); }

/** Where a channel sits in a pixel value, and how many bits it has, from the visual's mask. */
struct Channel
{
    int shift = 0, bits = 0;

    // Example: a mask of 0xf800 gives shift 11 and bits 5. A zero mask leaves both at 0, so
    // eightBits returns 0 for that channel.
    explicit Channel (unsigned long mask)
    {
        if (mask == 0)
            return;
        while ((mask & 1u) == 0)
        {
            mask >>= 1;
            ++shift;
        }
        while ((mask & 1u) != 0)
        {
            mask >>= 1;
            ++bits;
        }
    }

    std::uint32_t eightBits (unsigned long pixel) const
    {
        if (bits == 0)
            return 0;
        const auto value = (std::uint32_t) ((pixel >> shift) & ((1ul << bits) - 1ul));
        // Channels wider than 8 bits keep their top 8 bits. Narrower ones are scaled to 0..255: a
        // 5-bit value of 31 gives 255, and 16 gives 16*255/31 = 131.
        return bits >= 8 ? value >> (bits - 8) : (value * 255u) / ((1u << bits) - 1u);
    }
};
} // namespace

void X11Display::installErrorHandler()
{
    const auto* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == '\0')
        return;
    XSetErrorHandler (countXError);
}

int X11Display::errorCount() { return errorsSeen.load(); }

X11Display::X11Display()
{
    display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return;
    int event = 0, error = 0, major = 0, minor = 0;
    hasXTest = XTestQueryExtension (asDisplay (display), &event, &error, &major, &minor) != 0;
}

X11Display::~X11Display()
{
    if (display != nullptr)
        XCloseDisplay (asDisplay (display));
}

std::vector<std::uint32_t> X11Display::capture (int x, int y, int width, int height) const
{
    if (display == nullptr || width <= 0 || height <= 0)
        return {};

    auto* d = asDisplay (display);
    const auto screen = DefaultScreen (d);
    // The area must lie wholly on the screen; otherwise the server would report an error for
    // XGetImage, so the area is refused here.
    if (x < 0 || y < 0 || x + width > DisplayWidth (d, screen) || y + height > DisplayHeight (d, screen))
        return {};

    // The root window holds what is on screen, the module's own window included: no compositor
    // runs on the virtual display, so every mapped window draws straight into the frame buffer.
    auto* image = XGetImage (d, RootWindow (d, screen), x, y, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return {};

    const Channel red (image->red_mask), green (image->green_mask), blue (image->blue_mask);
    // The size is multiplied as size_t so that a large area cannot overflow int.
    std::vector<std::uint32_t> pixels ((size_t) width * (size_t) height);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
        {
            const auto p = XGetPixel (image, column, row);
            pixels[(size_t) row * (size_t) width + (size_t) column] =
                0xff000000u | (red.eightBits (p) << 16) | (green.eightBits (p) << 8) | blue.eightBits (p);
        }

    XDestroyImage (image);
    return pixels;
}

void X11Display::movePointerTo (int x, int y)
{
    // hasXTest stays false when the display did not open, so the display pointer is never used
    // while it is null.
    if (! hasXTest)
        return;
    auto* d = asDisplay (display);
    XTestFakeMotionEvent (d, DefaultScreen (d), x, y, CurrentTime);
    XSync (d, False);
}

void X11Display::setLeftButton (bool down)
{
    if (! hasXTest)
        return;
    auto* d = asDisplay (display);
    XTestFakeButtonEvent (d, 1, down ? True : False, CurrentTime);
    XSync (d, False);
}
