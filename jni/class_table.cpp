// The class table and its resolution by the load hook.
#include "jni/class_table.h"

#include <initializer_list>

namespace kuvcore {

namespace {

// Both macros expand to plain string literals that the compiler joins with their neighbours.
// KUV_CORE "KUV$Config" becomes one class name in the slash form that FindClass takes, and
// KUV_VALUE becomes the full object descriptor, with its leading L and closing semicolon, for use
// inside signatures. A move of the Java package has to be matched here and in the name of
// clsQueue, which is spelled out.
#define KUV_CORE "edu/brv/nolt/kuv/core/"
#define KUV_VALUE "L" KUV_CORE "Value;"

// Copied in as the last row of each member table. The loops over a table stop at its null name, so
// a table without this row would be read past its end. A table that holds nothing else counts as
// empty, just like a null table pointer.
Member kEnd = {nullptr, nullptr, {nullptr}};

// Drops the class's reference and forgets every id it resolved.
void ForgetClass(JNIEnv* env, Class* cls) {
  // A load that stopped early leaves later classes with a null ref, so this function has to accept
  // rows that were never filled.
  if (cls->ref != nullptr) env->DeleteGlobalRef(cls->ref);
  cls->ref = nullptr;
  // Field and method ids hold only while their class stays loaded, and the global reference is
  // what pins the class. The ids are therefore cleared together with it.
  for (Member* table : {cls->fields, cls->methods}) {
    // The two ids share the storage of one union, so clearing the field side clears a method row
    // as well.
    for (Member* m = table; m != nullptr && m->name != nullptr; ++m) m->id.field = nullptr;
  }
}

// FindClass gives a local reference, which dies when the native call returns, so it is promoted to
// a global one that outlives the load hook. On an unknown name the result is null and the
// exception of FindClass stays pending.
jclass GlobalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (local == nullptr) return nullptr;
  jclass global = static_cast<jclass>(env->NewGlobalRef(local));
  // Released at once rather than at the end of the hook: the load walks 23 classes and 8 exception
  // classes, more than the 16 local references JNI guarantees without a request for more.
  env->DeleteLocalRef(local);
  return global;
}

// The rows do not say whether they are fields or methods, so the caller does. The walk stops at
// the first lookup that fails, leaving its exception pending and the later rows unresolved;
// LoadClasses then clears the whole table.
bool ResolveMembers(JNIEnv* env, jclass ref, Member* table, bool fields) {
  for (Member* m = table; m != nullptr && m->name != nullptr; ++m) {
    // The star selects the static lookup and is skipped in the name: "*MILLISECOND" asks
    // GetStaticFieldID for "MILLISECOND", while "handle" goes to GetFieldID unchanged.
    bool is_static = m->name[0] == '*';
    const char* name = is_static ? m->name + 1 : m->name;
    if (fields) {
      m->id.field = is_static ? env->GetStaticFieldID(ref, name, m->signature)
                              : env->GetFieldID(ref, name, m->signature);
      if (m->id.field == nullptr) return false;
    } else {
      m->id.method = is_static ? env->GetStaticMethodID(ref, name, m->signature)
                               : env->GetMethodID(ref, name, m->signature);
      if (m->id.method == nullptr) return false;
    }
  }
  return true;
}

}  // namespace

// The boxing classes need just their constructor from the primitive. It sits in row 0, where
// kInitMethod expects it.
Member mthInteger[] = {{"<init>", "(I)V", {}}, kEnd};
Member mthLong[] = {{"<init>", "(J)V", {}}, kEnd};
Member mthDouble[] = {{"<init>", "(D)V", {}}, kEnd};
Member mthBoolean[] = {{"<init>", "(Z)V", {}}, kEnd};
Member fldGregorianCalendar[] = {{"*MILLISECOND", "I", {}}, kEnd};
// Rows follow GregorianCalendarMember. The constructor with six ints ends at the seconds, so
// milliseconds have to go through set, whose first argument is the calendar field number held by
// the static MILLISECOND.
Member mthGregorianCalendar[] = {
    {"<init>", "(IIIIII)V", {}},
    {"set", "(II)V", {}},
    {"getTime", "()Ljava/util/Date;", {}},
    {"setTimeInMillis", "(J)V", {}},
    kEnd,
};
Member fldKUV[] = {{"handle", "J", {}}, kEnd};
// No constructor row: the natives have nothing to call on this class. Using kInitMethod with it
// would pick the end row and its null id.
Member mthKUV[] = {kEnd};
// Rows 0 to 5 are read through SystemStatisticsField, from kStatCpu to kStatAvailMem; a new field
// has to be added at the same place in both.
Member fldKUV_SystemStatistics[] = {
    {"cpu", "I", {}},      {"realTime", "J", {}}, {"userTime", "J", {}}, {"sysTime", "J", {}},
    {"totalMem", "J", {}}, {"availMem", "J", {}}, kEnd,
};
Member mthKUV_SystemStatistics[] = {{"<init>", "()V", {}}, kEnd};
// Rows 0 to 6 match ConfigField. The log row is the one object field, so it needs the object
// accessor where the others take the int one.
Member fldKUV_Config[] = {
    {"poolFrameSize", "I", {}},       {"poolPersistentMinSize", "I", {}},
    {"poolPersistentMaxSize", "I", {}}, {"poolTemporalMinSize", "I", {}},
    {"poolTemporalMaxSize", "I", {}}, {"cacheMaxSize", "I", {}},
    {"log", "Ljava/lang/String;", {}}, kEnd,
};
Member mthKUV_Config[] = {kEnd};
Member fldGraphPool[] = {{"handle", "J", {}}, kEnd};
// The wrapper constructors take the owning Java object first and the native pointer as a long
// second. NewObject is variadic and checks neither, so a signature changed here must be matched at
// the calls.
Member mthGraphPool[] = {{"<init>", "(L" KUV_CORE "KUV;J)V", {}}, kEnd};
Member fldGraphPool_Statistics[] = {
    {"in", "J", {}}, {"out", "J", {}}, {"data", "J", {}}, {"cache", "J", {}}, {"temp", "J", {}}, kEnd,
};
Member mthGraphPool_Statistics[] = {{"<init>", "(L" KUV_CORE "GraphPool;)V", {}}, kEnd};
Member fldSession[] = {{"handle", "J", {}}, kEnd};
Member mthSession[] = {{"<init>", "(L" KUV_CORE "GraphPool;J)V", {}}, kEnd};
Member fldDbGraph[] = {{"handle", "J", {}}, kEnd};
Member mthDbGraph[] = {{"<init>", "(L" KUV_CORE "Session;J)V", {}}, kEnd};
Member fldGraph[] = {{"handle", "J", {}}, {"sess", "L" KUV_CORE "Session;", {}}, kEnd};
Member mthGraph[] = {{"<init>", "(L" KUV_CORE "Session;J)V", {}}, kEnd};
// Rows match TypeDataField. FieldId does no range or type check, so a swapped pair such as objects
// and isEdgeType would send a long to a boolean field.
Member fldGraph_TypeData[] = {
    {"name", "Ljava/lang/String;", {}}, {"objects", "J", {}},      {"isEdgeType", "Z", {}},
    {"isDirected", "Z", {}},            {"isRestricted", "Z", {}}, {"hasNeighbors", "Z", {}},
    {"rfrom", "I", {}},                 {"rto", "I", {}},          kEnd,
};
Member mthGraph_TypeData[] = {{"<init>", "(I)V", {}}, kEnd};
Member fldGraph_AttributeData[] = {
    {"name", "Ljava/lang/String;", {}}, {"type", "I", {}}, {"size", "J", {}},   {"count", "J", {}},
    {"datatype", "S", {}},              {"kind", "S", {}}, {"parent", "J", {}}, kEnd,
};
Member mthGraph_AttributeData[] = {{"<init>", "(J)V", {}}, kEnd};
// The min, max and mode rows hold Value objects, which have to be constructed before they are
// stored; the others are primitives set in place.
Member fldGraph_AttributeStats[] = {
    {"total", "J", {}},  {"nil", "J", {}},       {"distinct", "J", {}},  {"min", KUV_VALUE, {}},
    {"max", KUV_VALUE, {}}, {"mode", KUV_VALUE, {}}, {"modeCount", "J", {}}, {"mean", "D", {}},
    {"variance", "D", {}}, {"median", "D", {}},  kEnd,
};
Member mthGraph_AttributeStats[] = {{"<init>", "()V", {}}, kEnd};
Member fldObjects[] = {{"handle", "J", {}}, {"sess", "L" KUV_CORE "Session;", {}}, kEnd};
Member mthObjects[] = {{"<init>", "(L" KUV_CORE "Session;J)V", {}}, kEnd};
Member fldObjects_Iterator[] = {{"handle", "J", {}}, kEnd};
Member mthObjects_Iterator[] = {{"<init>", "(L" KUV_CORE "Objects;J)V", {}}, kEnd};
// No field of a Java Value is touched directly: its content is read and written through the
// methods below.
Member fldValue[] = {kEnd};
// Rows 0 to 16 match ValueMethod: the constructor, eight setters, then eight getters. The setters
// are declared to return a Value, so they must be called as object methods, and the reference they
// return counts as a local one.
Member mthValue[] = {
    {"<init>", "()V", {}},
    {"setNull", "()" KUV_VALUE, {}},
    {"setInt", "(I)" KUV_VALUE, {}},
    {"setString", "(Ljava/lang/String;)" KUV_VALUE, {}},
    {"setDouble", "(D)" KUV_VALUE, {}},
    {"setBool", "(Z)" KUV_VALUE, {}},
    {"setTimestamp", "(Ljava/util/Calendar;)" KUV_VALUE, {}},
    {"setLong", "(J)" KUV_VALUE, {}},
    {"setTextStream", "(L" KUV_CORE "TextStream;)" KUV_VALUE, {}},
    {"getType", "()S", {}},
    {"getInt", "()I", {}},
    {"getString", "()Ljava/lang/String;", {}},
    {"getBool", "()Z", {}},
    {"getDouble", "()D", {}},
    {"getTimestampValue", "()J", {}},
    {"getLong", "()J", {}},
    {"getTextStream", "()L" KUV_CORE "TextStream;", {}},
    kEnd,
};
Member fldValues[] = {{"handle", "J", {}}, {"sess", "L" KUV_CORE "Session;", {}}, kEnd};
Member mthValues[] = {{"<init>", "(L" KUV_CORE "Session;J)V", {}}, kEnd};
Member fldTextStream[] = {{"handle", "J", {}}, kEnd};
// The constructor takes the handle alone, without a session or other owner.
Member mthTextStream[] = {{"<init>", "(J)V", {}}, kEnd};
Member fldQueue[] = {{"handle", "J", {}}, kEnd};
Member mthQueue[] = {kEnd};

// Has no member tables; just the class reference is resolved.
Class clsString = {"java/lang/String", nullptr, nullptr, nullptr, nullptr};
Class clsInteger = {"java/lang/Integer", nullptr, mthInteger, nullptr, nullptr};
Class clsLong = {"java/lang/Long", nullptr, mthLong, nullptr, nullptr};
Class clsDouble = {"java/lang/Double", nullptr, mthDouble, nullptr, nullptr};
Class clsBoolean = {"java/lang/Boolean", nullptr, mthBoolean, nullptr, nullptr};
Class clsGregorianCalendar = {"java/util/GregorianCalendar", fldGregorianCalendar, mthGregorianCalendar,
                              nullptr, nullptr};
Class clsKUV = {KUV_CORE "KUV", fldKUV, mthKUV, nullptr, nullptr};
Class clsKUV_SystemStatistics = {KUV_CORE "KUV$SystemStatistics", fldKUV_SystemStatistics,
                                 mthKUV_SystemStatistics, nullptr, nullptr};
Class clsKUV_Config = {KUV_CORE "KUV$Config", fldKUV_Config, mthKUV_Config, nullptr, nullptr};
Class clsGraphPool = {KUV_CORE "GraphPool", fldGraphPool, mthGraphPool, nullptr, nullptr};
Class clsGraphPool_Statistics = {KUV_CORE "GraphPool$Statistics", fldGraphPool_Statistics,
                                 mthGraphPool_Statistics, nullptr, nullptr};
Class clsSession = {KUV_CORE "Session", fldSession, mthSession, nullptr, nullptr};
Class clsDbGraph = {KUV_CORE "DbGraph", fldDbGraph, mthDbGraph, nullptr, nullptr};
Class clsGraph = {KUV_CORE "Graph", fldGraph, mthGraph, nullptr, nullptr};
Class clsGraph_TypeData = {KUV_CORE "Graph$TypeData", fldGraph_TypeData, mthGraph_TypeData, nullptr, nullptr};
Class clsGraph_AttributeData = {KUV_CORE "Graph$AttributeData", fldGraph_AttributeData, mthGraph_AttributeData,
                                nullptr, nullptr};
Class clsGraph_AttributeStats = {KUV_CORE "Graph$AttributeStats", fldGraph_AttributeStats,
                                 mthGraph_AttributeStats, nullptr, nullptr};
Class clsObjects = {KUV_CORE "Objects", fldObjects, mthObjects, nullptr, nullptr};
Class clsObjects_Iterator = {KUV_CORE "Objects$Iterator", fldObjects_Iterator, mthObjects_Iterator, nullptr,
                             nullptr};
Class clsValue = {KUV_CORE "Value", fldValue, mthValue, nullptr, nullptr};
Class clsValues = {KUV_CORE "Values", fldValues, mthValues, nullptr, nullptr};
Class clsTextStream = {KUV_CORE "TextStream", fldTextStream, mthTextStream, nullptr, nullptr};
Class clsQueue = {"edu/brv/nolt/kuv/utils/Queue", fldQueue, mthQueue, nullptr, nullptr};

// LoadClasses and UnloadClasses reach a class through this list, so one that is defined above but
// not listed here would keep a null ref and null ids.
Class* JKUV[] = {
    &clsString,
    &clsInteger,
    &clsLong,
    &clsDouble,
    &clsBoolean,
    &clsGregorianCalendar,
    &clsKUV,
    &clsKUV_SystemStatistics,
    &clsKUV_Config,
    &clsGraphPool,
    &clsGraphPool_Statistics,
    &clsSession,
    &clsDbGraph,
    &clsGraph,
    &clsGraph_TypeData,
    &clsGraph_AttributeData,
    &clsGraph_AttributeStats,
    &clsObjects,
    &clsObjects_Iterator,
    &clsValue,
    &clsValues,
    &clsTextStream,
    &clsQueue,
    nullptr,
};

// Throw indexes this array with Exception::Type and no bounds check, so the row order is fixed:
// kIllegalArgument is row 0 and kIO row 7.
ExceptionClass exceptions[] = {
    {"java/lang/IllegalArgumentException", nullptr},
    {"java/lang/IllegalStateException", nullptr},
    {"java/util/NoSuchElementException", nullptr},
    {"java/lang/NullPointerException", nullptr},
    {"java/lang/NumberFormatException", nullptr},
    {"java/lang/RuntimeException", nullptr},
    {"java/io/FileNotFoundException", nullptr},
    {"java/io/IOException", nullptr},
    {nullptr, nullptr},
};

bool LoadClasses(JNIEnv* env, Class** table) {
  bool ok = true;
  for (Class** c = table; ok && *c != nullptr; ++c) {
    Class* cls = *c;
    // Stored in the row before its members are looked up, so that the cleanup below finds and
    // deletes the reference even when a member is missing.
    cls->ref = GlobalClass(env, cls->name);
    // The && chain stops at the first failure. That matters because a failed lookup leaves an
    // exception pending, and JNI lookups may not be made in that state.
    ok = cls->ref != nullptr && ResolveMembers(env, cls->ref, cls->fields, true) &&
         ResolveMembers(env, cls->ref, cls->methods, false);
  }
  // Loaded after the class table, and skipped when that failed. Until this loop is done Throw has
  // no classes to raise with, so a failed load relies on the virtual machine's own exception.
  for (ExceptionClass* e = exceptions; ok && e->name != nullptr; ++e) {
    e->ref = GlobalClass(env, e->name);
    ok = e->ref != nullptr;
  }
  // A library that failed to load is never used: keep no reference of it.
  if (!ok) UnloadClasses(env, table);
  return ok;
}

// Also runs from a failing LoadClasses with an exception pending, which JNI permits for
// DeleteGlobalRef. Cleared refs make a second call do nothing. The exception classes are dropped
// whichever table is passed.
void UnloadClasses(JNIEnv* env, Class** table) {
  for (Class** c = table; *c != nullptr; ++c) ForgetClass(env, *c);
  for (ExceptionClass* e = exceptions; e->name != nullptr; ++e) {
    if (e->ref != nullptr) env->DeleteGlobalRef(e->ref);
    e->ref = nullptr;
  }
}

}  // namespace kuvcore
