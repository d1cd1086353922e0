#pragma once
// The chat window, in which the device user reads the technician's lines and answers, and
// the file pick window, in which the user, asked by the technician, chooses one file and
// sends it in parts or declines.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace pelkar {

// A part of the picked file: file name, its whole size, the part's number from 0, the part as
// base64 and whether it is the last.
using filePickChunk = std::function<void(const std::string& name, int64_t size, int idx,
                                         const std::string& b64, bool last)>;

std::string chatPageHTML(const std::string& who);
// Shows the chat window and returns once it has closed (by the user or by `close`); at once
// when no window can be shown. poll(n) gives the JSON list of the lines after the first n,
// each {"from", "text", "me"}; send gets each line of the user, trimmed and not empty. Both
// run on the window's thread.
void hostChatWindow(const std::string& who, std::function<std::string(int)> poll,
                    std::function<void(const std::string&)> send, std::stop_token close);

std::string filePickHTML(const std::string& who, int maxMB);
// Shows the file pick window and returns once it has closed: `chunk` gets every part in
// order; `decline` is called once when no complete file was handed over (declined, closed,
// cancelled, stopped before the last part, or no window could be shown).
void hostFilePick(const std::string& who, int maxMB, std::stop_token cancel, filePickChunk chunk,
                  std::function<void()> decline);
// hostFilePick's window around a page of the caller's: the page's calls, the window's end
// and `decline` as there.
void filePickWindow(std::string html, std::stop_token cancel, filePickChunk chunk,
                    std::function<void()> decline);

}  // namespace pelkar
