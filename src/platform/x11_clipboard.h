#pragma once
// The device's text clipboard: the X selection "CLIPBOARD". Only text crosses; pictures and
// files on the clipboard are not read.
//
// X keeps no clipboard content of its own, unlike Windows: the text lives in the program that
// owns the selection and is asked for it. A text set here therefore lives only while this
// process runs (a clipboard manager of the desktop may copy it and keep it beyond that); once
// the process has ended the clipboard is empty.

#include <string>

namespace pelkar {

// The clipboard's text as UTF-8: what its owner gives as UTF8_STRING (invalid UTF-8 becomes
// U+FFFD), else as STRING (Latin-1), following transfers in parts; cut at 1,048,576 UTF-16
// units and at a zero character. Empty when nobody owns the clipboard or the owner offers no
// text. Throws Error "Zwischenablage belegt" when the owner does not answer within 200 ms, and
// an Error when no X display can be opened. Each call has a connection of its own.
std::string clipboardGet();

// Makes this process the clipboard's owner with `s`: one thread per process answers the other
// programs' requests (TARGETS, UTF8_STRING, STRING, TEXT; large texts in parts) until another
// program takes the clipboard. A text with a zero character throws Error "Zwischenablage: Text
// enthält ein Nullzeichen" before the clipboard is touched.
void clipboardSet(const std::string& s);

}  // namespace pelkar
