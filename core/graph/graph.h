// Graph: the abstract interface of a database's graph, through which every
// node, edge, type, attribute, query and index operation runs, each taking
// the caller's Tx first. A database owns its one graph and all its sessions
// share it. The operations are declared with the graph object that
// implements them; until then a database has no graph.
#ifndef KUVCORE_GRAPH_GRAPH_H_
#define KUVCORE_GRAPH_GRAPH_H_

namespace kuvcore {

class Graph {
 public:
  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  virtual ~Graph() = default;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_GRAPH_H_
