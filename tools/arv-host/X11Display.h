#pragma once

#include <cstdint>
#include <vector>

/** The host tool's own connection to the X display: reads screen pixels and sends real pointer
    input through the XTest extension, the way a user's mouse arrives at the module's window.
    Kept free of Xlib's header, whose macros clash with JUCE names. Every method runs on the
    thread that created the object (the host's message thread). */
class X11Display
{
public:
    /** Main thread, before the first window opens. Xlib's default error handler ends the process;
        JUCE replaces it only in its own applications, and the module shares the host's libX11, so
        the host installs one for the whole process. Errors are counted and otherwise ignored.
        Does nothing without a DISPLAY. */
    static void installErrorHandler();

    /** Any thread. X errors seen since installErrorHandler. */
    static int errorCount();

    /** Opens a connection to DISPLAY; isOpen tells whether that worked. */
    X11Display();
    ~X11Display();

    X11Display (const X11Display&) = delete;
    X11Display& operator= (const X11Display&) = delete;

    bool isOpen() const noexcept { return display != nullptr; }

    /** True when the server offers XTest, so pointer input can be sent. */
    bool canSendInput() const noexcept { return hasXTest; }

    /** The screen's pixels in an area, row by row, as opaque 0xffrrggbb; empty when the area
        leaves the screen or the server refuses. */
    std::vector<std::uint32_t> capture (int x, int y, int width, int height) const;

    /** Moves the pointer to a screen position and waits until the server has done it. */
    void movePointerTo (int x, int y);

    /** Presses or releases the left button where the pointer is. */
    void setLeftButton (bool down);

private:
    void* display = nullptr;
    bool hasXTest = false;
};
