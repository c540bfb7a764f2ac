// Natives of the Java class Graph (and DbGraph): each forwards one call to
// the database's graph with the Session argument as its Tx, after mapping
// the Java codes, converting names and values and checking oids; results
// are checked and wrapped. Only the direction "any" (3), the tails and
// heads of a set of edges and the records of types, attributes and
// statistics are built here.
//
// Order of work in every native: the receiver, the session, then the other
// arguments in signature order (handles, then code checks, then names and
// values), the engine call, the result. The first failure is the one
// raised, and the engine is not called after a refused argument.
//
// No native holds the transaction lock around a graph operation, which takes
// it itself; tails_ and heads_ hold it only around the steps of their
// iterator over a set that views a stored bitmap.
#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/error.h"
#include "core/base/string.h"
#include "core/base/value.h"
#include "core/graph/graph.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"
#include "core/structures/text_stream.h"
#include "core/structures/values.h"
#include "edu_brv_nolt_kuv_core_Graph.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/java_text.h"
#include "jni/object_sets.h"
#include "jni/value_conversion.h"

using namespace kuvcore;

namespace {

// The receiver's graph and the Session argument of one call.
struct Call {
  // Both pointers are null until Enter fills them and are borrowed from the Java wrappers; nothing
  // in this file deletes them. A native uses them only after Enter has returned true.
  Graph* graph = nullptr;
  Session* session = nullptr;
};

// The receiver is resolved before the session, so a call where both are bad reports the receiver.
// On false the natives return their zero value without raising anything themselves, and the engine
// has not been reached.
bool Enter(JNIEnv* env, jobject self, jobject sess, Call* c) {
  c->graph = GetObject<Graph>(env, self, clsGraph);
  if (c->graph == nullptr) return false;
  c->session = GetObject<Session>(env, sess, clsSession);
  return c->session != nullptr;
}

// Type ids are Java ints: widened by sign extension, returned as their low
// 32 bits.
uint64_t TypeId(jint type) { return static_cast<uint64_t>(static_cast<int64_t>(type)); }
// Undoes TypeId: Java's -1 is widened to 0xFFFFFFFFFFFFFFFF, its low half 0xFFFFFFFF is kept here,
// and the cast gives -1 again.
jint JavaType(uint64_t type) { return static_cast<jint>(static_cast<uint32_t>(type)); }

// A result of 0 (or false) raises from the operation's code.
jint TypeResult(JNIEnv* env, uint64_t type) {
  // Tested on the full 64-bit id, before it is narrowed. Raising does not leave the C++ function;
  // it just marks the exception pending, so the zero still has to be returned.
  if (type == 0) ThrowFromLastError(env);
  return JavaType(type);
}

// For ids that keep their 64 bits in Java, such as attributes, nodes and edges. It suits
// operations where 0 means failure; lookups that may find nothing return their result without it.
jlong IdResult(JNIEnv* env, uint64_t id) {
  if (id == 0) ThrowFromLastError(env);
  return static_cast<jlong>(id);
}

// Pairs a false result with an exception, so Java code does not have to test the returned boolean
// to notice a failure.
jboolean BoolResult(JNIEnv* env, bool ok) {
  if (!ok) ThrowFromLastError(env);
  return ok ? JNI_TRUE : JNI_FALSE;
}

// Returns false so that it can close a || condition or be returned directly as the zero of a jlong
// or jboolean. Natives that return a reference write ", nullptr" after the call, because a bool
// does not convert to a pointer.
bool Refuse(JNIEnv* env, unsigned code) {
  ThrowFromError(env, code);
  return false;
}

// Oids of the graph natives: those outside what the stores accept raise
// from 12; 0 goes to the operation, which has its own message for it.
bool CheckGraphOid(JNIEnv* env, jlong oid) { return CheckOid(env, oid, false); }

// The ids are narrowed into a second vector because SetIntArrayRegion copies from contiguous
// jints. An empty list gives an array of length 0, not null; null means that NewIntArray failed
// and left its exception pending.
jintArray TypeArray(JNIEnv* env, const std::vector<uint64_t>& ids) {
  std::vector<jint> units(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) units[i] = JavaType(ids[i]);
  jintArray array = env->NewIntArray(static_cast<jsize>(units.size()));
  if (array != nullptr && !units.empty()) {
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(units.size()), units.data());
  }
  return array;
}

// Copies the ids as signed longs with the same bits. With n equal to 0 the pointer may be null, as
// data() of an empty vector may be; the copy is then empty and the region call is skipped.
jlongArray LongArray(JNIEnv* env, const uint64_t* ids, size_t n) {
  std::vector<jlong> units(ids, ids + n);
  jlongArray array = env->NewLongArray(static_cast<jsize>(n));
  if (array != nullptr && n != 0) env->SetLongArrayRegion(array, 0, static_cast<jsize>(n), units.data());
  return array;
}

// Sets a String field of a record to a text; false with the exception
// pending when the string cannot be made.
bool SetText(JNIEnv* env, jobject record, jfieldID field, const String& text) {
  jstring s = NewJavaText(env, text);
  if (s == nullptr) return false;
  // The record now refers to the string, so the local reference can be dropped without losing it.
  env->SetObjectField(record, field, s);
  env->DeleteLocalRef(s);
  return true;
}

// Takes over the values. A null pointer is the engine's failure, raised from the code it left in
// errno. Once the wrapper exists it carries the pointer; if it cannot be made nobody else holds
// the values, so they are deleted here and null is returned.
jobject WrapValues(JNIEnv* env, jobject sess, Values* values) {
  if (values == nullptr) return RaiseLast(env);
  jobject wrapper = NewWrapper(env, clsValues, sess, values);
  if (wrapper == nullptr) delete values;
  return wrapper;
}

// The direction codes of the traversal natives: 1 ingoing, 2 outgoing, 3
// either (built here); anything else is refused with 1.
bool CheckDirection(JNIEnv* env, jshort direction) {
  // Refuse runs only for a code outside the range: 2 passes at once, while 0 or 4 raises and gives
  // false. Callers put this last in their condition, so a bad handle or oid is reported before a
  // bad direction.
  return (direction >= 1 && direction <= 3) || Refuse(env, Error::kNotSupported);
}

// Deletes a partial result, keeping the code of the failure being reported.
void Discard(Objects* set) {
  // The destructor may make calls that change errno, and RaiseLast reads errno later to choose the
  // exception. Without the save and restore the Java side could get the wrong error.
  const int code = errno;
  delete set;
  errno = code;
}

// A traversal in direction 1, 2 or 3; walk runs the operation in one of the
// engine's two directions.
template <typename Walk>
Objects* Traverse(Call& c, uint64_t type, jshort direction, Walk walk) {
  // Directions 1 and 2 are passed on as they are, without looking up the type, so an unknown type
  // is left for the operation itself to refuse.
  if (direction != 3) return walk(direction);
  // Either direction: the union of both on a directed type; an undirected
  // type has one.
  Graph::Type data;
  // The type name is not needed, hence the null. On failure the null result goes the same way as
  // that of a failed walk, with the code still in errno.
  if (!c.graph->GetType(c.session, type, &data, nullptr)) return nullptr;
  // An undirected type is walked once: a second walk would find the same objects and the union
  // would add nothing.
  if (!data.directed) return walk(Graph::Outgoing);
  // From here the function owns what the walks return. A failing second walk therefore has to
  // delete the first set before null is returned, through Discard so that the second walk's code
  // survives.
  Objects* in = walk(Graph::Ingoing);
  if (in == nullptr) return nullptr;
  Objects* out = walk(Graph::Outgoing);
  if (out == nullptr) {
    Discard(in);
    return nullptr;
  }
  // A union holds a common member once: ingoing {5, 7} and outgoing {7, 9} give {5, 7, 9}.
  Objects* both = NewCombined(c.session, in, out, Objects::Combine::Union);
  // The operands are deleted whether or not the union was made. If it failed, both is null and
  // Discard has kept its error code for the caller to raise.
  Discard(in);
  Discard(out);
  return both;
}

// The tails or the heads of a set of edges, as a new temporary set.
jobject EndsOfEdges(JNIEnv* env, jobject self, jobject sess, jobject jedges, bool tails) {
  Call c;
  if (!Enter(env, self, sess, &c)) return nullptr;
  Objects* edges = GetObject<Objects>(env, jedges, clsObjects);
  if (edges == nullptr) return nullptr;
  // Tests the edge set against this session before anything is allocated or iterated. A refusal
  // raises from the code the check left in errno.
  if (!Objects::CheckOperand(c.session, edges)) return RaiseLast(env);
  // The unique_ptr deletes the partly filled set on every return below, and also when an exception
  // escapes to RunNative. Just the last line gives the set away.
  std::unique_ptr<Objects> ends(new Objects(c.session));
  // The constructor can fail without throwing, so the new set has to be asked before it is used.
  if (!ends->IsOk()) return RaiseLast(env);
  // Worked out once and used for the lock around GetIterator and around each step, so that they
  // all follow the same choice.
  const bool view = AnyView(edges);
  std::unique_ptr<Objects::Iterator> it;
  {
    // The inner block ends the lock before the loop starts. GetEdge takes the transaction lock
    // itself and must not be called while this one is held.
    ViewReadLock lock(c.session, view);
    // When the lock cannot be had the pointer stays null, so the single test below covers a failed
    // lock and a failed iterator alike.
    if (lock.ok()) it.reset(edges->GetIterator());
  }
  if (it == nullptr) return RaiseLast(env);
  bool ok = true;
  // One round handles one edge: step the iterator under the lock, release it, read the edge's ends
  // without it, then add the wanted end. The loop leaves with ok true at the end of the set and
  // with ok false on a failure, whose code is in errno.
  for (;;) {
    uint64_t edge;
    {
      // Taken afresh for each step and released by the closing brace, also when the break leaves
      // the loop. Widening this block to take in GetEdge would nest the transaction lock.
      ViewReadLock lock(c.session, view);
      if (!lock.ok()) {
        ok = false;
        break;
      }
      edge = it->Next();
      // Next returns kNone both at the end of the set and on an error; Failed tells them apart.
      // Without this test an error would pass for the end, and a set with missing members would be
      // returned as complete.
      if (edge == Objects::kNone && it->Failed()) ok = false;
    }
    if (!ok || edge == Objects::kNone) break;
    Graph::Edge e;
    // One edge that cannot be read fails the whole call: the ends gathered so far are thrown away
    // and Java gets the exception instead of a partial set.
    if (!c.graph->GetEdge(c.session, edge, e)) {
      ok = false;
      break;
    }
    // AddMember asks for this flag, but its value is not used. Edges that share an end are normal:
    // for 1 to 2 and 1 to 3 the tails are just {1}. A false return of AddMember is a failure, not
    // a duplicate.
    bool added;
    // An end of 0 is left out of the result without failing the call.
    const uint64_t end = tails ? e.tail : e.head;
    if (end != 0 && !AddMember(ends.get(), end, &added)) {
      ok = false;
      break;
    }
  }
  // Closing the iterator can change errno, and the test that follows still needs the loop's code.
  // The iterator is closed by hand so that this happens before raising or wrapping, not when the
  // function returns.
  const int code = errno;
  it.reset();  // the edge set's open-iterator count goes back down
  errno = code;
  if (!ok) return RaiseLast(env);
  // release gives up ownership, so the unique_ptr no longer deletes the set; it is handed to
  // WrapObjects, which makes the Java object for it.
  return WrapObjects(env, sess, ends.release());
}

// The operation codes of the one-value select.
bool OneValueOperation(jshort op) {
  // Between is left out because it needs two values and has its own native, so here it is refused
  // like an unknown code. The check also makes the later cast of the Java short to Operation
  // sound.
  switch (op) {
    case Less:
    case LessEqual:
    case Equal:
    case GreaterEqual:
    case Greater:
    case NotEqual:
    case Like:
    case LikeNoCase:
    case RegExpMatch:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

// JNI finds a native by its mangled name, in which "_1" stands for an underscore: this is the Java
// method nodes_. Renaming either side alone breaks the link at the first call.
JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_nodes_1(JNIEnv* env, jobject self, jobject sess) {
  // The lambda states its return type because "return 0" alone would be an int and clash with the
  // jlong return. RunNative takes the same type for the zero value it returns after an exception.
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    return static_cast<jlong>(c.graph->Nodes(c.session));
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_edges_1(JNIEnv* env, jobject self, jobject sess) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    // The count is passed on as it is: 0 is an ordinary answer for a graph without edges and
    // raises nothing.
    return static_cast<jlong>(c.graph->Edges(c.session));
  });
}

JNIEXPORT jint JNICALL Java_edu_brv_nolt_kuv_core_Graph_newNodeType_1(JNIEnv* env, jobject self, jobject sess,
                                                                     jstring name) {
  return RunNative(env, [&]() -> jint {
    Call c;
    String text;
    // The || keeps the order of failures: the name is not converted unless Enter succeeded, so one
    // exception at most is raised. The text is a local copy that lives until the engine call below
    // has returned.
    if (!Enter(env, self, sess, &c) || !GetRequiredJavaText(env, name, "node type name", &text)) return 0;
    return TypeResult(env, c.graph->NewNodeType(c.session, text.c_str()));
  });
}

JNIEXPORT jint JNICALL Java_edu_brv_nolt_kuv_core_Graph_newEdgeType_1(JNIEnv* env, jobject self, jobject sess,
                                                                     jstring name, jboolean directed,
                                                                     jboolean neighbors) {
  return RunNative(env, [&]() -> jint {
    Call c;
    String text;
    // As for node types, a name that cannot be converted ends the call here with its exception
    // pending.
    if (!Enter(env, self, sess, &c) || !GetRequiredJavaText(env, name, "edge type name", &text)) return 0;
    // The flags are compared with JNI_TRUE, so a jboolean holding a number other than 1 counts as
    // false.
    return TypeResult(env, c.graph->NewEdgeType(c.session, text.c_str(), directed == JNI_TRUE,
                                                neighbors == JNI_TRUE));
  });
}

JNIEXPORT jint JNICALL Java_edu_brv_nolt_kuv_core_Graph_newRestrictedEdgeType_1(JNIEnv* env, jobject self,
                                                                               jobject sess, jstring name,
                                                                               jint tail, jint head,
                                                                               jboolean neighbors) {
  return RunNative(env, [&]() -> jint {
    Call c;
    String text;
    if (!Enter(env, self, sess, &c) || !GetRequiredJavaText(env, name, "edge type name", &text)) return 0;
    // The tail and head are type ids here, not oids. They are widened like other type ids and do
    // not go through CheckGraphOid; whether they name usable types is left to the engine.
    return TypeResult(env, c.graph->NewRestrictedEdgeType(c.session, text.c_str(), TypeId(tail), TypeId(head),
                                                          neighbors == JNI_TRUE));
  });
}

JNIEXPORT jint JNICALL Java_edu_brv_nolt_kuv_core_Graph_findType_1(JNIEnv* env, jobject self, jobject sess,
                                                                  jstring name) {
  return RunNative(env, [&]() -> jint {
    Call c;
    String text;
    if (!Enter(env, self, sess, &c) || !GetRequiredJavaText(env, name, "type name", &text)) return 0;
    // Goes through JavaType and not TypeResult, because a missing type is a normal answer of a
    // search: the caller gets 0 with no exception.
    return JavaType(c.graph->FindType(c.session, text.c_str()));  // 0: no such type
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_getTypeData_1(JNIEnv* env, jobject self, jobject sess,
                                                                        jint type) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    Graph::Type data;
    String name;
    // The engine is asked before the Java record is made, so an unknown type raises without
    // leaving a half-built object.
    if (!c.graph->GetType(c.session, TypeId(type), &data, &name)) return RaiseLast(env);
    const Class& cls = clsGraph_TypeData;
    // The record's constructor takes the int type id, signature (I)V, so the Java argument is
    // passed on unchanged and not in its widened form.
    jobject result = env->NewObject(cls.ref, MethodId(cls, kInitMethod), type);
    if (result == nullptr) return nullptr;
    // On failure the record is simply abandoned: it is held by a local reference, which the
    // virtual machine frees when the native returns.
    if (!SetText(env, result, FieldId(cls, kTypeName), name)) return nullptr;
    env->SetLongField(result, FieldId(cls, kTypeObjects), static_cast<jlong>(data.objects));
    env->SetBooleanField(result, FieldId(cls, kTypeIsEdgeType), data.edge ? JNI_TRUE : JNI_FALSE);
    env->SetBooleanField(result, FieldId(cls, kTypeIsDirected), data.directed ? JNI_TRUE : JNI_FALSE);
    env->SetBooleanField(result, FieldId(cls, kTypeIsRestricted), data.restricted ? JNI_TRUE : JNI_FALSE);
    env->SetBooleanField(result, FieldId(cls, kTypeHasNeighbors), data.neighbors ? JNI_TRUE : JNI_FALSE);
    // The end types have a meaning just for restricted edge types. For the others rfrom and rto
    // keep what the Java constructor gave them.
    if (data.restricted) {
      env->SetIntField(result, FieldId(cls, kTypeRFrom), JavaType(data.tail));
      env->SetIntField(result, FieldId(cls, kTypeRTo), JavaType(data.head));
    }
    return result;
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Graph_removeType_1(JNIEnv* env, jobject self,
                                                                        jobject sess, jint type) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c)) return JNI_FALSE;
    // A false from the engine raises from the code it left, so Java sees either true or an
    // exception.
    return BoolResult(env, c.graph->RemoveType(c.session, TypeId(type)));
  });
}

JNIEXPORT jintArray JNICALL Java_edu_brv_nolt_kuv_core_Graph_nodeTypes_1(JNIEnv* env, jobject self,
                                                                        jobject sess) {
  return RunNative(env, [&]() -> jintArray {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    std::vector<uint64_t> ids;
    // The first list receives node types and the second edge types; a null pointer marks the list
    // that is not wanted.
    c.graph->GetTypes(c.session, &ids, nullptr);
    return TypeArray(env, ids);
  });
}

JNIEXPORT jintArray JNICALL Java_edu_brv_nolt_kuv_core_Graph_edgeTypes_1(JNIEnv* env, jobject self,
                                                                        jobject sess) {
  return RunNative(env, [&]() -> jintArray {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    std::vector<uint64_t> ids;
    // The mirror image of nodeTypes_: the null now stands in the node position.
    c.graph->GetTypes(c.session, nullptr, &ids);
    return TypeArray(env, ids);
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_newAttribute_1(JNIEnv* env, jobject self, jobject sess,
                                                                       jint type, jstring name, jshort datatype,
                                                                       jshort kind) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    String text;
    if (!Enter(env, self, sess, &c) || !GetRequiredJavaText(env, name, "attribute name", &text)) return 0;
    // Both bounds are inclusive. The test has to come before the cast to DataType further down, so
    // that the engine is not handed an enumeration value it does not define.
    if (datatype < kNullType || datatype > kTextType) return Refuse(env, Error::kInvalidDataType);
    if (kind < Graph::Basic || kind > Graph::Indexed) return Refuse(env, Error::kInvalidArgument);
    // The cast to AttributeKind relies on the range test just above. An id of 0 means that no
    // attribute was made and raises.
    return IdResult(env, c.graph->NewAttribute(c.session, text.c_str(), static_cast<DataType>(datatype),
                                               static_cast<Graph::AttributeKind>(kind), TypeId(type)));
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_newTransientAttribute_1(JNIEnv* env, jobject self,
                                                                                jobject sess, jint type,
                                                                                jshort datatype, jshort kind) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    // A session attribute keeps no text.
    if (datatype < kNullType || datatype > kLongType) return Refuse(env, Error::kInvalidDataType);
    if (kind < Graph::Basic || kind > Graph::Indexed) return Refuse(env, Error::kInvalidArgument);
    // This overload takes no name, which sets it apart from the call in newAttribute_; the
    // attribute is reached by the returned id alone.
    return IdResult(env, c.graph->NewAttribute(c.session, static_cast<DataType>(datatype),
                                               static_cast<Graph::AttributeKind>(kind), TypeId(type)));
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_findAttribute_1(JNIEnv* env, jobject self,
                                                                        jobject sess, jint type, jstring name) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    String text;
    if (!Enter(env, self, sess, &c) || !GetRequiredJavaText(env, name, "attribute name", &text)) return 0;
    uint64_t attribute = 0;
    // Failure is told by the returned bool, not by the id. When the search succeeds but leaves the
    // 0 set above, that 0 is returned without an exception.
    if (!c.graph->FindAttribute(c.session, TypeId(type), text.c_str(), attribute)) return RaiseLast(env);
    return static_cast<jlong>(attribute);
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_getAttributeData_1(JNIEnv* env, jobject self,
                                                                             jobject sess, jlong attribute) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    Graph::Attribute data;
    String name;
    if (!c.graph->GetAttribute(c.session, static_cast<uint64_t>(attribute), &data, &name)) return RaiseLast(env);
    // Checked on the way out as well: a kind beyond Indexed is refused before the record is built,
    // so Java does not receive a code that the creating natives would themselves reject.
    if (data.kind < Graph::Basic || data.kind > Graph::Indexed) {
      ThrowFromError(env, Error::kInvalidArgument);
      return nullptr;
    }
    const Class& cls = clsGraph_AttributeData;
    // The constructor takes a long, signature (J)V. The variadic call depends on attribute being a
    // jlong; an int here would be read with the wrong size.
    jobject result = env->NewObject(cls.ref, MethodId(cls, kInitMethod), attribute);
    if (result == nullptr) return nullptr;
    if (!SetText(env, result, FieldId(cls, kAttrName), name)) return nullptr;
    // The owner is a type id, so it is narrowed to a Java int, unlike the size and count, which
    // stay long.
    env->SetIntField(result, FieldId(cls, kAttrType), JavaType(data.owner));
    env->SetLongField(result, FieldId(cls, kAttrSize), static_cast<jlong>(data.size));
    env->SetLongField(result, FieldId(cls, kAttrCount), static_cast<jlong>(data.count));
    env->SetShortField(result, FieldId(cls, kAttrDatatype), static_cast<jshort>(data.dataType));
    env->SetShortField(result, FieldId(cls, kAttrKind), static_cast<jshort>(data.kind));
    // Written as a constant; nothing the engine returned goes into this field.
    env->SetLongField(result, FieldId(cls, kAttrParent), 0);
    return result;
  });
}

JNIEXPORT jlongArray JNICALL Java_edu_brv_nolt_kuv_core_Graph_getAttributesFromType_1(JNIEnv* env, jobject self,
                                                                                     jobject sess, jint type) {
  return RunNative(env, [&]() -> jlongArray {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    std::vector<uint64_t> ids;
    // The engine returns a 32-bit count and uses its largest value, 4294967295, for failure. A
    // count of 0 is therefore a success and gives an empty array.
    if (c.graph->FindAttributes(c.session, TypeId(type), ids) == ~uint32_t{0}) return RaiseLast(env);
    return LongArray(env, ids.data(), ids.size());
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Graph_removeAttribute_1(JNIEnv* env, jobject self,
                                                                             jobject sess, jlong attribute) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c)) return JNI_FALSE;
    // The attribute id goes to the engine without a check here: CheckGraphOid is for oids of nodes
    // and edges, and an unknown attribute is the engine's to refuse.
    return BoolResult(env, c.graph->RemoveAttribute(c.session, static_cast<uint64_t>(attribute)));
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Graph_indexAttribute_1(JNIEnv* env, jobject self,
                                                                            jobject sess, jlong attribute,
                                                                            jshort kind) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c)) return JNI_FALSE;
    // The false that Refuse returns becomes JNI_FALSE, with the exception already pending.
    if (kind < Graph::Basic || kind > Graph::Indexed) return Refuse(env, Error::kInvalidArgument);
    return BoolResult(env, c.graph->IndexAttribute(c.session, static_cast<uint64_t>(attribute),
                                                   static_cast<Graph::AttributeKind>(kind)));
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_newNode_1(JNIEnv* env, jobject self, jobject sess,
                                                                  jint type) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    // An id of 0 is the engine's sign that no node was made, for instance because it refused the
    // type.
    return IdResult(env, c.graph->NewNode(c.session, TypeId(type)));
  });
}

// newEdge_ is overloaded in Java, so its mangled name carries the argument signature after a
// double underscore, with "_2" for the semicolon: a Session, two longs and an int. Changing a Java
// parameter type means changing this name too.
JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_newEdge_1__Ledu_brv_nolt_kuv_core_Session_2JJI(
    JNIEnv* env, jobject self, jobject sess, jlong tail, jlong head, jint type) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    // The tail is checked before the head, and the || stops at the first refusal, so two bad oids
    // raise one exception, the tail's.
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, tail) || !CheckGraphOid(env, head)) return 0;
    return IdResult(env, c.graph->NewEdge(c.session, static_cast<uint64_t>(tail), static_cast<uint64_t>(head),
                                          TypeId(type)));
  });
}

JNIEXPORT jlong JNICALL
Java_edu_brv_nolt_kuv_core_Graph_newEdge_1__Ledu_brv_nolt_kuv_core_Session_2JLedu_brv_nolt_kuv_core_Value_2JLedu_brv_nolt_kuv_core_Value_2I(
    JNIEnv* env, jobject self, jobject sess, jlong tail_attribute, jobject tail_value, jlong head_attribute,
    jobject head_value, jint type) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    Value tail, head;
    // Both values are converted before the engine is called, tail first. If the tail fails, the
    // head is not touched, since converting it would mean JNI calls with an exception pending.
    if (!JNI_GetValue(env, tail_value, &tail, "new edge tail object get value") ||
        !JNI_GetValue(env, head_value, &head, "new edge head object get value")) {
      return 0;
    }
    // Here each end is named by an attribute and a value instead of an oid, so there is no oid to
    // check; finding the two nodes is the engine's work.
    return IdResult(env, c.graph->NewEdge(c.session, static_cast<uint64_t>(tail_attribute), tail,
                                          static_cast<uint64_t>(head_attribute), head, TypeId(type)));
  });
}

JNIEXPORT jint JNICALL Java_edu_brv_nolt_kuv_core_Graph_getObjectType_1(JNIEnv* env, jobject self, jobject sess,
                                                                       jlong oid, jboolean must_exist) {
  return RunNative(env, [&]() -> jint {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    // An oid the stores cannot hold names no object, as 0 does.
    if (!OidInRange(oid)) {
      // An exception is raised only if the caller insisted on the object. Otherwise 0 is returned
      // quietly, the same answer as for an oid in range that has no object.
      if (must_exist == JNI_TRUE) ThrowFromError(env, Error::kInvalidObject);
      return 0;
    }
    uint64_t type = c.graph->GetObjectType(c.session, static_cast<uint64_t>(oid));
    // Unlike TypeResult, a type of 0 is an error here just when must_exist is set, so the helper
    // cannot be used.
    if (type == 0 && must_exist == JNI_TRUE) ThrowFromLastError(env);
    return JavaType(type);
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Graph_drop_1(JNIEnv* env, jobject self, jobject sess,
                                                                  jlong oid) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    // An oid outside the stores' range is refused here, before the engine could start to remove
    // anything.
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, oid)) return JNI_FALSE;
    return BoolResult(env, c.graph->Drop(c.session, static_cast<uint64_t>(oid)));
  });
}

JNIEXPORT jlongArray JNICALL Java_edu_brv_nolt_kuv_core_Graph_getEdge_1(JNIEnv* env, jobject self, jobject sess,
                                                                       jlong edge) {
  return RunNative(env, [&]() -> jlongArray {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, edge)) return nullptr;
    Graph::Edge ends;
    if (!c.graph->GetEdge(c.session, static_cast<uint64_t>(edge), ends)) return RaiseLast(env);
    // The order is part of the contract with Java: element 0 is the tail and element 1 the head,
    // so an edge from 5 to 9 gives {5, 9}.
    const uint64_t pair[2] = {ends.tail, ends.head};
    return LongArray(env, pair, 2);
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Graph_setAttribute_1(JNIEnv* env, jobject self,
                                                                          jobject sess, jlong oid,
                                                                          jlong attribute, jobject value) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, oid)) return JNI_FALSE;
    Value v;
    // The Java value is converted in full before the engine call, so a value that cannot be read
    // leaves the stored attribute as it was.
    if (!JNI_GetValue(env, value, &v, "get value")) return JNI_FALSE;
    return BoolResult(env, c.graph->SetAttribute(c.session, static_cast<uint64_t>(oid),
                                                 static_cast<uint64_t>(attribute), v));
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Graph_getAttribute_1(JNIEnv* env, jobject self,
                                                                          jobject sess, jlong oid,
                                                                          jlong attribute, jobject out) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, oid)) return JNI_FALSE;
    Value v;
    // The result is first read into a native Value; the Java object is not touched if the engine
    // fails.
    if (!c.graph->GetAttribute(c.session, static_cast<uint64_t>(oid), static_cast<uint64_t>(attribute), v)) return RaiseLast(env);
    // On success the Java value has taken the content, including a text stream if there is one, so
    // v must not release it. On failure the exception is pending and the stream, which the native
    // value still points to, is deleted below.
    if (JNI_SetValue(env, out, &v, "set value")) return JNI_TRUE;
    // A stream read for a value it never reached has no other owner.
    if (v.GetType() == kTextType) delete v.GetTextStream();
    return JNI_FALSE;
  });
}

JNIEXPORT jlongArray JNICALL Java_edu_brv_nolt_kuv_core_Graph_getAttributes_1(JNIEnv* env, jobject self,
                                                                             jobject sess, jlong oid) {
  return RunNative(env, [&]() -> jlongArray {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, oid)) return nullptr;
    std::vector<uint64_t> ids;
    // The same failure mark as in getAttributesFromType_: 4294967295 raises, while an object
    // without attributes gives an array of length 0.
    if (c.graph->GetAttributes(c.session, static_cast<uint64_t>(oid), ids, nullptr) == ~uint32_t{0}) return RaiseLast(env);
    return LongArray(env, ids.data(), ids.size());
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_getValues_1(JNIEnv* env, jobject self, jobject sess,
                                                                      jlong attribute, jshort order) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    // Java's 1 and 2 are the engine's ascending and descending.
    if (order != 1 && order != 2) return Refuse(env, Error::kNotSupported), nullptr;
    // With the test above leaving just 1 and 2, whatever is not 1 must be 2 and so means
    // descending.
    Graph::Order engine_order = order == 1 ? Ascending : Descending;
    // WrapValues takes the pointer over and also deals with null, so the engine's result needs no
    // test of its own.
    return WrapValues(env, sess, c.graph->GetValues(c.session, static_cast<uint64_t>(attribute), engine_order));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_getAttributeStats_1(JNIEnv* env, jobject self,
                                                                              jobject sess, jlong attribute,
                                                                              jboolean basic_only) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    Graph::AttributeStatistics stats;
    if (!c.graph->GetAttributeStatistics(c.session, static_cast<uint64_t>(attribute), &stats,
                                         basic_only == JNI_TRUE)) return RaiseLast(env);
    const Class& cls = clsGraph_AttributeStats;
    jobject result = env->NewObject(cls.ref, MethodId(cls, kInitMethod));
    if (result == nullptr) return nullptr;
    env->SetLongField(result, FieldId(cls, kStatsTotal), static_cast<jlong>(stats.total));
    env->SetLongField(result, FieldId(cls, kStatsNil), static_cast<jlong>(stats.nil));
    env->SetLongField(result, FieldId(cls, kStatsDistinct), static_cast<jlong>(stats.distinct));
    // Pairs the row of each Value field with the statistic that fills it, so that one loop builds
    // the three objects. The pointers refer to stats, which outlives the loop.
    const struct {
      int row;
      const Value* value;
    } values[] = {{kStatsMin, &stats.min}, {kStatsMax, &stats.max}, {kStatsMode, &stats.mode}};
    for (const auto& v : values) {
      // Each field gets a Value object of its own; sharing one would make min, max and mode show
      // the last content written.
      jobject java_value = env->NewObject(clsValue.ref, MethodId(clsValue, kValueInit));
      // The null test must come first, as a failed NewObject leaves an exception pending.
      // Returning null here drops the unfinished record, and its local references end with the
      // call.
      if (java_value == nullptr || !JNI_SetValue(env, java_value, v.value, "set value")) return nullptr;
      env->SetObjectField(result, FieldId(cls, v.row), java_value);
      // The record keeps the object; dropping the local reference here stops them from piling up
      // over the rounds.
      env->DeleteLocalRef(java_value);
    }
    // The rest of the record is copied whatever basic_only was; the flag just tells the engine how
    // much to compute.
    env->SetLongField(result, FieldId(cls, kStatsModeCount), static_cast<jlong>(stats.modeCount));
    env->SetDoubleField(result, FieldId(cls, kStatsMean), stats.mean);
    env->SetDoubleField(result, FieldId(cls, kStatsVariance), stats.variance);
    env->SetDoubleField(result, FieldId(cls, kStatsMedian), stats.median);
    return result;
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_getAttributeIntervalCount_1(
    JNIEnv* env, jobject self, jobject sess, jlong attribute, jobject low, jboolean low_included, jobject high,
    jboolean high_included) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    Value lo, hi;
    // Low is converted before high, and a failure in the first skips the second, so a single
    // exception is left pending.
    if (!JNI_GetValue(env, low, &lo, "get value getAttributeIntervalCount") ||
        !JNI_GetValue(env, high, &hi, "get value getAttributeIntervalCount")) {
      return 0;
    }
    uint64_t count = 0;
    // The count comes back through the last argument and success through the bool. An interval
    // with no objects thus returns 0 without raising, while a failure returns 0 with an exception.
    if (!c.graph->GetAttributeIntervalCount(c.session, static_cast<uint64_t>(attribute), lo,
                                            low_included == JNI_TRUE, hi, high_included == JNI_TRUE, count)) return RaiseLast(env);
    return static_cast<jlong>(count);
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_findObj_1(JNIEnv* env, jobject self, jobject sess,
                                                                  jlong attribute, jobject value) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    Value v;
    if (!JNI_GetValue(env, value, &v, "find object get value")) return 0;
    // Starts at 0 so that a search that succeeds without setting an oid returns a defined value.
    uint64_t oid = 0;
    if (!c.graph->FindObject(c.session, static_cast<uint64_t>(attribute), v, oid)) return RaiseLast(env);
    return static_cast<jlong>(oid);
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_select_1__Ledu_brv_nolt_kuv_core_Session_2I(
    JNIEnv* env, jobject self, jobject sess, jint type) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    // The engine's new set goes straight into its wrapper; a failed select arrives there as null
    // with its code in errno.
    return WrapObjects(env, sess, c.graph->Select(c.session, TypeId(type)));
  });
}

JNIEXPORT jobject JNICALL
Java_edu_brv_nolt_kuv_core_Graph_select_1__Ledu_brv_nolt_kuv_core_Session_2JSLedu_brv_nolt_kuv_core_Value_2(
    JNIEnv* env, jobject self, jobject sess, jlong attribute, jshort op, jobject value) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    // The comma discards the false from Refuse and returns a null reference. The code is refused
    // before the value is converted, so a bad operation is reported even when the value is bad
    // too.
    if (!OneValueOperation(op)) return Refuse(env, Error::kNotSupported), nullptr;
    Value v;
    if (!JNI_GetValue(env, value, &v, "get value")) return nullptr;
    return WrapObjects(env, sess,
                       c.graph->Select(c.session, static_cast<uint64_t>(attribute), static_cast<Operation>(op), v));
  });
}

JNIEXPORT jobject JNICALL
Java_edu_brv_nolt_kuv_core_Graph_select_1__Ledu_brv_nolt_kuv_core_Session_2JSLedu_brv_nolt_kuv_core_Value_2Ledu_brv_nolt_kuv_core_Value_2(
    JNIEnv* env, jobject self, jobject sess, jlong attribute, jshort op, jobject low, jobject high) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    // An interval is the one operation that takes two values, so the engine call below can name
    // Between directly instead of casting op.
    if (op != Between) return Refuse(env, Error::kNotSupported), nullptr;
    Value lo, hi;
    if (!JNI_GetValue(env, low, &lo, "get value v1") || !JNI_GetValue(env, high, &hi, "get value v2")) {
      return nullptr;
    }
    return WrapObjects(env, sess, c.graph->Select(c.session, static_cast<uint64_t>(attribute), Between, lo, hi));
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Graph_findEdge_1(JNIEnv* env, jobject self, jobject sess,
                                                                   jlong tail, jlong head, jint type) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, tail) || !CheckGraphOid(env, head)) return 0;
    uint64_t edge = 0;
    // A false raises from the engine's code; on success the edge is returned as the engine set it,
    // even if that is 0.
    if (!c.graph->FindEdge(c.session, static_cast<uint64_t>(tail), static_cast<uint64_t>(head), TypeId(type),
                           false, edge)) return RaiseLast(env);
    return static_cast<jlong>(edge);
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_findEdges_1(JNIEnv* env, jobject self, jobject sess,
                                                                      jlong tail, jlong head, jint type,
                                                                      jint limit) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, tail) || !CheckGraphOid(env, head)) return nullptr;
    return WrapObjects(env, sess,
                       c.graph->FindEdges(c.session, static_cast<uint64_t>(tail), static_cast<uint64_t>(head),
                                          TypeId(type), static_cast<uint32_t>(limit)));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_explode_1(JNIEnv* env, jobject self, jobject sess,
                                                                    jlong node, jint type, jshort direction) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, node) || !CheckDirection(env, direction)) {
      return nullptr;
    }
    // Traverse calls the lambda before this statement ends, once or twice, so capturing the locals
    // by reference holds. The parameter d is the direction to walk: the Java code itself for 1 and
    // 2, and the engine's ingoing and outgoing in turn for 3.
    return WrapObjects(env, sess, Traverse(c, TypeId(type), direction, [&](int d) {
                         return c.graph->Explode(c.session, static_cast<uint64_t>(node), TypeId(type), d);
                       }));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_explode2_1(JNIEnv* env, jobject self, jobject sess,
                                                                     jobject jnodes, jint type,
                                                                     jshort direction) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    // The set is borrowed from its Java wrapper; neither this native nor Traverse deletes it, even
    // when it is walked twice.
    Objects* nodes = GetObject<Objects>(env, jnodes, clsObjects);
    if (nodes == nullptr || !CheckDirection(env, direction)) return nullptr;
    // The same path as explode_, but the lambda picks the overload that takes a set. For direction
    // 3 the whole set is walked ingoing, then outgoing, and the two results are joined.
    return WrapObjects(env, sess, Traverse(c, TypeId(type), direction, [&](int d) {
                         return c.graph->Explode(c.session, nodes, TypeId(type), d);
                       }));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_neighbors_1(JNIEnv* env, jobject self, jobject sess,
                                                                      jlong node, jint type, jshort direction) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckGraphOid(env, node) || !CheckDirection(env, direction)) {
      return nullptr;
    }
    // Follows explode_ with Neighbors in place of Explode. A node that is a neighbor both ways
    // appears once in the union for direction 3.
    return WrapObjects(env, sess, Traverse(c, TypeId(type), direction, [&](int d) {
                         return c.graph->Neighbors(c.session, static_cast<uint64_t>(node), TypeId(type), d, false);
                       }));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_neighbors2_1(JNIEnv* env, jobject self, jobject sess,
                                                                       jobject jnodes, jint type,
                                                                       jshort direction) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    Objects* nodes = GetObject<Objects>(env, jnodes, clsObjects);
    // A bad handle ends the condition before the direction is looked at, so the first failing
    // argument in signature order is the one raised.
    if (nodes == nullptr || !CheckDirection(env, direction)) return nullptr;
    // The temporary sets of a walk in both directions are deleted inside Traverse; just the final
    // set, or null after a failure, reaches WrapObjects.
    return WrapObjects(env, sess, Traverse(c, TypeId(type), direction, [&](int d) {
                         return c.graph->Neighbors(c.session, nodes, TypeId(type), d, false);
                       }));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_tails_1(JNIEnv* env, jobject self, jobject sess,
                                                                  jobject edges) {
  // The last argument picks the tail of each edge. The lambda needs no stated return type, because
  // its single return already has the type of EndsOfEdges, jobject.
  return RunNative(env, [&] { return EndsOfEdges(env, self, sess, edges, true); });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Graph_heads_1(JNIEnv* env, jobject self, jobject sess,
                                                                  jobject edges) {
  // Differs from tails_ just in the flag, which makes EndsOfEdges collect the heads: edges 1 to 2
  // and 1 to 3 give {2, 3}.
  return RunNative(env, [&] { return EndsOfEdges(env, self, sess, edges, false); });
}

}  // extern "C"
