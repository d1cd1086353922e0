#pragma once
// Round trips through an echoing WebSocket peer, shared by the tests that dial one: messages
// of every length class both ways, and several writers against one reader.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/http/websocket.h"

namespace pelkar::testing {

inline void echoThrough(wsConn& ws) {
  for (size_t size :
       {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(1000000)}) {
    const std::string text(size, 't');
    ws.WriteText(text);
    wsMessage m = ws.Read();
    EXPECT_EQ(m.op, kWsText);
    EXPECT_EQ(m.data, text) << size;
    std::string bin(size, '\0');
    for (size_t i = 0; i < size; ++i) bin[i] = char(i * 31 + 7);
    ws.WriteBinary(bin);
    m = ws.Read();
    EXPECT_EQ(m.op, kWsBinary);
    EXPECT_EQ(m.data, bin) << size;
  }
}

// Writers on several threads while one thread reads: every message comes back whole.
inline void concurrentEcho(wsConn& ws) {
  constexpr int kThreads = 4, kEach = 40;
  std::jthread reader([&] {
    for (int i = 0; i < kThreads * kEach; ++i) {
      wsMessage m = ws.Read();
      ASSERT_EQ(m.op, kWsBinary);
      ASSERT_GE(m.data.size(), 70000u);
      const size_t t = m.data.size() - 70000;
      ASSERT_LT(t, size_t(kThreads));
      ASSERT_EQ(m.data, std::string(m.data.size(), char('a' + t)));
    }
  });
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ws.WriteBinary(std::string(70000 + t, char('a' + t)));
    });
  }
}

}  // namespace pelkar::testing
