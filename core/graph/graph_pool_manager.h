// GraphPoolManager: how a database reports its own life to the engine
// instance that created it: it registers when constructed and unregisters
// when destroyed.
#ifndef KUVCORE_GRAPH_GRAPH_POOL_MANAGER_H_
#define KUVCORE_GRAPH_GRAPH_POOL_MANAGER_H_

namespace kuvcore {

class GraphPool;

class GraphPoolManager {
 public:
  virtual void Register(GraphPool* db) = 0;
  virtual void Unregister(GraphPool* db) = 0;

 protected:
  ~GraphPoolManager() = default;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_GRAPH_POOL_MANAGER_H_
