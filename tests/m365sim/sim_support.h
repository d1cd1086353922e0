/*
 * Builds a simulator whose latency is zero and drives it in process: simCall assembles a request,
 * passes it straight to ServeHTTP with a recorder and copies status, content type and body out of
 * the recorder. No socket is involved, and other response headers are dropped.
 */
#pragma once
// What the simulator tests share: a simulator without network delay and requests to it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "m365sim/core/builder.h"

namespace pelkar::testing {

inline constexpr char kBakeryId[] = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
inline constexpr char kLawFirmId[] = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34";
inline constexpr char kPracticeId[] = "c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91";
inline constexpr char kProviderId[] = "b0a0f0e0-1111-4222-8333-444455556666";

inline std::unique_ptr<msSim> quickSim(SimClock clock = {}) {
  auto sim = newSim(std::move(clock));
  // Set after newSim, so it replaces whatever latency the builder chose.
  sim->latency = std::chrono::milliseconds(0);
  return sim;
}

struct SimAnswer {
  int code = 0;
  std::string contentType;
  std::string body;
};

// One request through the simulator's front door.
inline SimAnswer simCall(msSim& sim, const std::string& method, const std::string& target,
                         const std::string& auth = {}, std::string body = {}) {
  Headers h;
  // Empty auth means no Authorization header at all, not one with an empty value.
  if (!auth.empty()) h.add("Authorization", auth);
  Request r(method, target, std::move(h), std::move(body));
  ResponseRecorder w;
  sim.ServeHTTP(w, r);
  return SimAnswer{w.code(), w.headers().get("Content-Type"), w.body()};
}

}  // namespace pelkar::testing
