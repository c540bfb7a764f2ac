// ValuesManager: a session towards its value iterators, which register when
// built and unregister when destroyed, so the session can refuse to close
// while one lives.
#ifndef KUVCORE_GRAPH_VALUES_MANAGER_H_
#define KUVCORE_GRAPH_VALUES_MANAGER_H_

namespace kuvcore {

class Values;

class ValuesManager {
 public:
  virtual void Register(Values* values) = 0;
  virtual void Unregister(Values* values) = 0;

 protected:
  ~ValuesManager() = default;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_VALUES_MANAGER_H_
