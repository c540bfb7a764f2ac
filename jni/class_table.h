// The Java classes, fields and methods the natives use, resolved once by
// the load hook and kept as global references until the unload hook. The
// tables are written only by those two hooks, before the first and after
// the last native, so natives read them without a lock. Natives address a
// member by its row number (the enumerations below): the row order of every
// member table is fixed.
#ifndef KUVCORE_JNI_CLASS_TABLE_H_
#define KUVCORE_JNI_CLASS_TABLE_H_

#include <jni.h>

namespace kuvcore {

// One field or method: a name (a leading "*" marks a static member and is
// not part of the Java name), its JNI signature and the resolved id.
struct Member {
  const char* name;
  const char* signature;
  union {
    jfieldID field;
    jmethodID method;
  } id;
};

// One Java class: its internal name, its member tables (null: none; a
// table ends with a row whose name is null) and its global reference.
struct Class {
  const char* name;
  Member* fields;
  Member* methods;
  jclass ref;
  void* spare;
};

// The class table, in row order, ended by null.
extern Class* JKUV[];

extern Class clsString;
extern Class clsInteger;
extern Class clsLong;
extern Class clsDouble;
extern Class clsBoolean;
extern Class clsGregorianCalendar;
extern Class clsKUV;
extern Class clsKUV_SystemStatistics;
extern Class clsKUV_Config;
extern Class clsGraphPool;
extern Class clsGraphPool_Statistics;
extern Class clsSession;
extern Class clsDbGraph;
extern Class clsGraph;
extern Class clsGraph_TypeData;
extern Class clsGraph_AttributeData;
extern Class clsGraph_AttributeStats;
extern Class clsObjects;
extern Class clsObjects_Iterator;
extern Class clsValue;
extern Class clsValues;
extern Class clsTextStream;
extern Class clsQueue;

// Row 0 of every wrapper's field table: the "handle" long.
enum HandleField { kHandleField = 0 };
// Row 0 of the method table of every class that the natives construct.
enum InitMethod { kInitMethod = 0 };

enum GregorianCalendarMember {
  kCalendarMillisecond = 0,  // field
  kCalendarInit = 0,         // methods
  kCalendarSet = 1,
  kCalendarGetTime = 2,
  kCalendarSetTimeInMillis = 3,
};

enum SystemStatisticsField {
  kStatCpu = 0,
  kStatRealTime,
  kStatUserTime,
  kStatSysTime,
  kStatTotalMem,
  kStatAvailMem,
};

enum ConfigField {
  kConfigPoolFrameSize = 0,
  kConfigPoolPersistentMinSize,
  kConfigPoolPersistentMaxSize,
  kConfigPoolTemporalMinSize,
  kConfigPoolTemporalMaxSize,
  kConfigCacheMaxSize,
  kConfigLog,
};

enum GraphPoolStatisticsField {
  kPoolStatIn = 0,
  kPoolStatOut,
  kPoolStatData,
  kPoolStatCache,
  kPoolStatTemp,
};

enum GraphField { kGraphHandle = 0, kGraphSess = 1 };

enum TypeDataField {
  kTypeName = 0,
  kTypeObjects,
  kTypeIsEdgeType,
  kTypeIsDirected,
  kTypeIsRestricted,
  kTypeHasNeighbors,
  kTypeRFrom,
  kTypeRTo,
};

enum AttributeDataField {
  kAttrName = 0,
  kAttrType,
  kAttrSize,
  kAttrCount,
  kAttrDatatype,
  kAttrKind,
  kAttrParent,
};

enum AttributeStatsField {
  kStatsTotal = 0,
  kStatsNil,
  kStatsDistinct,
  kStatsMin,
  kStatsMax,
  kStatsMode,
  kStatsModeCount,
  kStatsMean,
  kStatsVariance,
  kStatsMedian,
};

enum ValueMethod {
  kValueInit = 0,
  kValueSetNull,
  kValueSetInt,
  kValueSetString,
  kValueSetDouble,
  kValueSetBool,
  kValueSetTimestamp,
  kValueSetLong,
  kValueSetTextStream,
  kValueGetType,
  kValueGetInt,
  kValueGetString,
  kValueGetBool,
  kValueGetDouble,
  kValueGetTimestampValue,
  kValueGetLong,
  kValueGetTextStream,
};

inline jfieldID FieldId(const Class& cls, int row) { return cls.fields[row].id.field; }
inline jmethodID MethodId(const Class& cls, int row) { return cls.methods[row].id.method; }

// The Java exception classes, indexed by Exception::Type, ended by a row
// whose name is null.
struct ExceptionClass {
  const char* name;
  jclass ref;
};
extern ExceptionClass exceptions[];

// Resolves every class and member of the table, then the exception
// classes. False at the first one missing, with the virtual machine's own
// exception pending; what was resolved before is dropped again.
bool LoadClasses(JNIEnv* env, Class** table);
// Deletes the global reference of every class and exception class.
void UnloadClasses(JNIEnv* env, Class** table);

}  // namespace kuvcore

#endif  // KUVCORE_JNI_CLASS_TABLE_H_
