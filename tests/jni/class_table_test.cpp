// The class table: a member the Java side lacks fails the load with the
// machine's own error pending and keeps no reference; unloading drops every
// reference and loading again restores them.
#include "jni/class_table.h"

#include <gtest/gtest.h>

#include "test_jvm.h"

using namespace kuvcore;
using jnitest::JvmTest;
using jnitest::TakeException;
using jnitest::Thrown;

using ClassTable = JvmTest;

TEST_F(ClassTable, AMissingMemberFailsTheLoadAndKeepsNothing) {
  Member fields[] = {{"handle", "J", {}}, {"*nosuch", "I", {}}, {nullptr, nullptr, {}}};
  Class wrapper = {"edu/brv/nolt/kuv/core/Session", fields, nullptr, nullptr, nullptr};
  Class* table[] = {&clsString, &wrapper, nullptr};
  EXPECT_FALSE(LoadClasses(env, table));
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.NoSuchFieldError");
  EXPECT_EQ(t.message, "nosuch");
  EXPECT_EQ(clsString.ref, nullptr);
  EXPECT_EQ(wrapper.ref, nullptr);
  EXPECT_EQ(fields[0].id.field, nullptr);
  // The binding's own table comes back whole.
  ASSERT_TRUE(LoadClasses(env, JKUV));
}

TEST_F(ClassTable, UnloadDropsEveryReferenceAndLoadRestoresThem) {
  UnloadClasses(env, JKUV);
  for (Class** c = JKUV; *c != nullptr; ++c) EXPECT_EQ((*c)->ref, nullptr) << (*c)->name;
  for (ExceptionClass* e = exceptions; e->name != nullptr; ++e) EXPECT_EQ(e->ref, nullptr) << e->name;
  ASSERT_TRUE(LoadClasses(env, JKUV));
  for (Class** c = JKUV; *c != nullptr; ++c) {
    EXPECT_NE((*c)->ref, nullptr) << (*c)->name;
    for (Member* m = (*c)->methods; m != nullptr && m->name != nullptr; ++m) {
      EXPECT_NE(m->id.method, nullptr) << (*c)->name << "." << m->name;
    }
  }
  EXPECT_EQ(env->GetStaticIntField(clsGregorianCalendar.ref, FieldId(clsGregorianCalendar, kCalendarMillisecond)),
            14) << "a static field, resolved without its '*'";
}
