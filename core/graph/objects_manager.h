// ObjectsManager: a session towards its object sets. Every set registers
// when built and unregisters when destroyed, so the session can refuse to
// close while one lives; a temporary set keeps its bitmap in the session's
// temporary bitmap store.
#ifndef KUVCORE_GRAPH_OBJECTS_MANAGER_H_
#define KUVCORE_GRAPH_OBJECTS_MANAGER_H_

namespace kuvcore {

class Bitmap;
class Objects;

class ObjectsManager {
 public:
  virtual void Register(Objects* objects) = 0;
  virtual void Unregister(Objects* objects) = 0;
  virtual Bitmap* GetTempBitmap() = 0;

 protected:
  ~ObjectsManager() = default;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_OBJECTS_MANAGER_H_
