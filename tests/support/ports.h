#pragma once
// A loopback port held for a child that must be told its port number before it listens (a
// peer tool, a role of the program), or for a port where nothing may answer.
//
// A port found free and released again can be taken by a test running beside before the
// child binds it. A HeldPort stays bound (SO_REUSEADDR, not listening) for its lifetime: the
// kernel hands the port to no other socket, neither for a bind to port 0 nor as the own end
// of an outgoing connection; a connection to it is refused until the child listens; and the
// child, binding with SO_REUSEADDR as our listeners, Python's servers, moto and Xvnc do, can
// listen on it, also again after a restart.

namespace pelkar::testing {

class HeldPort {
 public:
  // A fresh port on 127.0.0.1; throws std::runtime_error when none can be bound.
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace pelkar::testing
