// SessionManager: how a session reports its own life to its database, which
// counts its sessions and refuses to close while any lives.
#ifndef KUVCORE_GRAPH_SESSION_MANAGER_H_
#define KUVCORE_GRAPH_SESSION_MANAGER_H_

namespace kuvcore {

class Session;

class SessionManager {
 public:
  virtual void Register(Session* session) = 0;
  virtual void Unregister(Session* session) = 0;

 protected:
  ~SessionManager() = default;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_SESSION_MANAGER_H_
