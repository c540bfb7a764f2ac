// Values and texts between Java and the engine, converted inside a virtual
// machine: every data type goes Java -> engine -> Java, and each refused
// conversion raises its class with the caller's text and leaves the native
// value as it was.
#include "jni/value_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/base/value.h"
#include "jni/handles.h"
#include "jni/java_text.h"
#include "test_jvm.h"

using namespace kuvcore;
using jnitest::JavaString;
using jnitest::JvmTest;
using jnitest::TakeException;
using jnitest::Thrown;
using jnitest::Units;

namespace {

// Drives the conversions between Java values and engine values inside a real virtual machine.
// RoundTrip passes a value made by a Java setter through JNI_GetValue and JNI_SetValue, leaving
// the engine's copy for the test to inspect and returning a second Java value to read back.
// ExpectRefused covers conversions that must fail, checking both the exception and the untouched
// engine value. The JavaText tests at the end call the string and path conversions directly,
// without a value around them.
#define VALUE_CLASS "edu/brv/nolt/kuv/core/Value"
// Closes the parameter list and names the return type, so "(I" RET_VALUE becomes
// (I)Ledu/brv/nolt/kuv/core/Value; and a test writes only the parameters.
#define RET_VALUE ")L" VALUE_CLASS ";"

// The JNIEnv member passed as call fixes R, so one template serves getters of every return type.
// That member has to match the method's signature, which the compiler cannot check.
template <typename R>
R CallGetter(JNIEnv* env, jobject v, jmethodID method, R (JNIEnv::*call)(jobject, jmethodID, ...)) {
  R r = (env->*call)(v, method);
  EXPECT_FALSE(env->ExceptionCheck());
  return r;
}

class ValueConversion : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    value_class = env->FindClass(VALUE_CLASS);
    probes = env->FindClass("edu/brv/nolt/kuv/core/ValueProbes");
    stream_class = env->FindClass("edu/brv/nolt/kuv/core/TextStream");
    // Stops the test here if a class is missing, since the method lookups below would otherwise be
    // made on a null class.
    ASSERT_TRUE(value_class && probes && stream_class);
  }

  jobject NewValue() {
    jobject v = env->NewObject(value_class, env->GetMethodID(value_class, "<init>", "()V"));
    EXPECT_FALSE(env->ExceptionCheck());
    return v;
  }

  // A Java value made by one of its setters.
  template <typename... Args>
  jobject Made(const char* setter, const char* signature, Args... args) {
    jobject v = NewValue();
    jobject self = env->CallObjectMethod(v, env->GetMethodID(value_class, setter, signature), args...);
    EXPECT_FALSE(env->ExceptionCheck());
    // The setter returns an object that is not needed, and its local reference is dropped to save
    // room in the frame; v is the one handed out.
    env->DeleteLocalRef(self);
    return v;
  }

  // Sets the time explicitly, because a new GregorianCalendar starts at the current moment.
  jobject Calendar(int64_t millis) {
    jclass c = env->FindClass("java/util/GregorianCalendar");
    jobject cal = env->NewObject(c, env->GetMethodID(c, "<init>", "()V"));
    env->CallVoidMethod(cal, env->GetMethodID(c, "setTimeInMillis", "(J)V"), static_cast<jlong>(millis));
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(c);
    return cal;
  }

  // Wraps any number as a stream, including 0 or the address of something that is no stream, as
  // long as nothing reads through it.
  jobject Stream(jlong handle) {
    jobject s = env->NewObject(stream_class, env->GetMethodID(stream_class, "<init>", "(J)V"), handle);
    EXPECT_FALSE(env->ExceptionCheck());
    return s;
  }

  jobject Probe(const char* name, const char* signature, jshort arg = 0) {
    // arg is passed even when the signature has no parameters; the virtual machine reads only as
    // many arguments as the signature names.
    jobject v = env->CallStaticObjectMethod(probes, env->GetStaticMethodID(probes, name, signature), arg);
    EXPECT_FALSE(env->ExceptionCheck());
    return v;
  }

  jshort TypeOf(jobject v) {
    jshort t = env->CallShortMethod(v, env->GetMethodID(value_class, "getType", "()S"));
    EXPECT_FALSE(env->ExceptionCheck());
    return t;
  }
  // A getter's result, through the matching Call<Type>Method.
  template <typename R>
  R Get(jobject v, const char* getter, const char* signature, R (JNIEnv::*call)(jobject, jmethodID, ...)) {
    return CallGetter(env, v, env->GetMethodID(value_class, getter, signature), call);
  }

  // Java -> engine -> a new Java value; the engine value is left in native.
  jobject RoundTrip(jobject java_value, Value* native) {
    EXPECT_TRUE(JNI_GetValue(env, java_value, native, "get value"));
    jobject back = NewValue();
    EXPECT_TRUE(JNI_SetValue(env, back, native, "set value"));
    return back;
  }

  // A refused conversion: its exception, and the native value untouched.
  void ExpectRefused(jobject java_value, const char* caller, const char* cls, const std::string& message) {
    Value native;
    // A known type and value put in beforehand, so that a refused conversion which wrote anything
    // to its output would be noticed.
    native.SetLong(77);
    EXPECT_FALSE(JNI_GetValue(env, java_value, &native, caller));
    // Has to come before further JNI calls, and clears the exception so that the fixture's final
    // check finds none left.
    Thrown t = TakeException(env);
    EXPECT_EQ(t.cls, cls);
    EXPECT_EQ(t.message, message);
    EXPECT_EQ(native.GetType(), kLongType);
    EXPECT_EQ(native.GetLong(), 77);
  }

  jclass value_class = nullptr;
  jclass probes = nullptr;
  jclass stream_class = nullptr;
};

}  // namespace

TEST_F(ValueConversion, NullIntLongAndBoolRoundTrip) {
  Value native;
  jobject back = RoundTrip(Made("setNull", "(" RET_VALUE), &native);
  EXPECT_EQ(native.GetType(), kNullType);
  EXPECT_EQ(TypeOf(back), 0);

  // The extremes and -1 would show a lost sign or a cut to fewer bits on either leg of the trip.
  for (jint i : {std::numeric_limits<jint>::min(), -1, 0, std::numeric_limits<jint>::max()}) {
    back = RoundTrip(Made("setInt", "(I" RET_VALUE, i), &native);
    EXPECT_EQ(native.GetType(), kIntType);
    EXPECT_EQ(native.GetInt(), i);
    EXPECT_EQ(TypeOf(back), 1);
    EXPECT_EQ(Get(back, "getInt", "()I", &JNIEnv::CallIntMethod), i);
  }
  for (jlong l : {std::numeric_limits<jlong>::min(), jlong{-1}, std::numeric_limits<jlong>::max()}) {
    back = RoundTrip(Made("setLong", "(J" RET_VALUE, l), &native);
    EXPECT_EQ(native.GetType(), kLongType);
    EXPECT_EQ(native.GetLong(), l);
    EXPECT_EQ(TypeOf(back), 6);
    EXPECT_EQ(Get(back, "getLong", "()J", &JNIEnv::CallLongMethod), l);
  }
  for (bool b : {true, false}) {
    back = RoundTrip(Made("setBool", "(Z" RET_VALUE, static_cast<jboolean>(b)), &native);
    EXPECT_EQ(native.GetType(), kBoolType);
    EXPECT_EQ(native.GetBool(), b);
    EXPECT_EQ(Get(back, "getBool", "()Z", &JNIEnv::CallBooleanMethod), b ? JNI_TRUE : JNI_FALSE);
  }
}

TEST_F(ValueConversion, DoublesKeepTheirValue) {
  const double cases[] = {-0.0, 1.5, -1e300, 4.9e-324, std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  for (double d : cases) {
    Value native;
    jobject back = RoundTrip(Made("setDouble", "(D" RET_VALUE, d), &native);
    ASSERT_EQ(native.GetType(), kDoubleType);
    jdouble out = Get(back, "getDouble", "()D", &JNIEnv::CallDoubleMethod);
    // NaN is unequal even to itself, so it is tested by kind instead of by value.
    if (std::isnan(d)) {
      EXPECT_TRUE(std::isnan(native.GetDouble()) && std::isnan(out));
    } else {
      EXPECT_EQ(native.GetDouble(), d);
      EXPECT_EQ(out, d);
      // -0.0 == 0.0 holds, so the comparison above would miss a lost sign.
      EXPECT_EQ(std::signbit(out), std::signbit(d));
    }
  }
}

TEST_F(ValueConversion, TimestampsPassTheirMillisecondsUnchanged) {
  // The value coming back was set from the calendar the binding built.
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{-3155760000000}, int64_t{253402300799999}}) {
    Value native;
    jobject back = RoundTrip(Made("setTimestamp", "(Ljava/util/Calendar;" RET_VALUE, Calendar(ms)), &native);
    EXPECT_EQ(native.GetType(), kTimestampType);
    EXPECT_EQ(native.GetTimestamp(), ms);
    EXPECT_EQ(TypeOf(back), 5);
    EXPECT_EQ(Get(back, "getTimestampValue", "()J", &JNIEnv::CallLongMethod), ms);
  }
}

TEST_F(ValueConversion, StringsGoByCodePointAndComeBackByUnit) {
  struct Case {
    std::u16string java;
    std::u32string engine;
    std::u16string back;
  } cases[] = {
      {u"", U"", u""},
      {u"abc", U"abc", u"abc"},
      {u"\u00e9\u20ac", U"\u00e9\u20ac", u"\u00e9\u20ac"},
      // A pair arrives as its two surrogates and leaves as the same units.
      {u"a\U0001F600b", {U'a', 0xD83D, 0xDE00, U'b'}, u"a\U0001F600b"},
  };
  for (const Case& c : cases) {
    Value native;
    jstring s = JavaString(env, c.java);
    jobject back = RoundTrip(Made("setString", "(Ljava/lang/String;" RET_VALUE, s), &native);
    ASSERT_EQ(native.GetType(), kStringType);
    const String* text = native.GetString();
    // Stops before the loop if the lengths differ, as the loop indexes the engine's text by the
    // expected size. For the surrogate case that size is 4, though the text has three code points.
    ASSERT_EQ(text->Length(), c.engine.size());
    for (size_t i = 0; i < c.engine.size(); ++i) EXPECT_EQ(static_cast<char32_t>(text->c_str()[i]), c.engine[i]);
    jstring out = static_cast<jstring>(Get(back, "getString", "()Ljava/lang/String;", &JNIEnv::CallObjectMethod));
    EXPECT_EQ(Units(env, out), c.back);
  }
}

TEST_F(ValueConversion, TextValuesCarryTheNativeStream) {
  int stand_in = 0;  // never dereferenced by the conversion
  Value native;
  // Only the address travels through the conversion, so the address of a local int will do.
  jobject java_stream = Stream(ToHandle(&stand_in));
  jobject back = RoundTrip(Made("setTextStream", "(Ledu/brv/nolt/kuv/core/TextStream;" RET_VALUE, java_stream),
                           &native);
  ASSERT_EQ(native.GetType(), kTextType);
  EXPECT_EQ(static_cast<void*>(native.GetTextStream()), &stand_in);
  EXPECT_EQ(TypeOf(back), 7);
  jobject out = Get(back, "getTextStream", "()Ledu/brv/nolt/kuv/core/TextStream;", &JNIEnv::CallObjectMethod);
  ASSERT_NE(out, nullptr);
  // The value coming back holds another Java object with the same handle, so two Java streams now
  // name one native address.
  EXPECT_FALSE(env->IsSameObject(out, java_stream)) << "a new Java stream";
  EXPECT_EQ(env->GetLongField(out, env->GetFieldID(stream_class, "handle", "J")), ToHandle(&stand_in));
}

TEST_F(ValueConversion, RefusedJavaValues) {
  const char* npe = "java.lang.NullPointerException";
  const char* iae = "java.lang.IllegalArgumentException";
  const char* ise = "java.lang.IllegalStateException";
  ExpectRefused(nullptr, "get value", npe, "get value");
  // -1 and 8 lie just below the type number of null, 0, and just above that of text, 7.
  ExpectRefused(Probe("withType", "(S" RET_VALUE, -1), "get value v1", iae, "get value v1");
  ExpectRefused(Probe("withType", "(S" RET_VALUE, 8), "get value v2", iae, "get value v2");
  // A value of string type whose string is null raises the same class as a null value, again with
  // the caller's text.
  ExpectRefused(Made("setString", "(Ljava/lang/String;" RET_VALUE, static_cast<jstring>(nullptr)),
                "find object get value", npe, "find object get value");
  // The length 3 is given explicitly, because a literal without it would end at the zero. This
  // refusal carries the text of code 20 and not the caller's.
  ExpectRefused(Made("setString", "(Ljava/lang/String;" RET_VALUE, JavaString(env, std::u16string(u"a\0b", 3))),
                "get value", iae, "[KUV: 20] Argument invalid.");
  ExpectRefused(Made("setTextStream", "(Ledu/brv/nolt/kuv/core/TextStream;" RET_VALUE, static_cast<jobject>(nullptr)),
                "get value", ise, "get value");
  // A stream object with a handle of 0 is refused exactly like a missing stream object.
  ExpectRefused(Made("setTextStream", "(Ledu/brv/nolt/kuv/core/TextStream;" RET_VALUE, Stream(0)), "get value", ise,
                "get value");
  // A getter that throws: its own exception is the one pending.
  ExpectRefused(Probe("throwingInt", "()" "L" VALUE_CLASS ";"), "get value", "java.lang.ArithmeticException", "probe");
}

TEST_F(ValueConversion, RefusedEngineValues) {
  Value oid;
  // An oid is a value of the engine that the conversion refuses to turn into a Java value, so it
  // raises IllegalArgumentException.
  oid.SetOid(1025);
  jobject java_value = NewValue();
  EXPECT_FALSE(JNI_SetValue(env, java_value, &oid, "set value"));
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.IllegalArgumentException");
  EXPECT_EQ(t.message, "set value");
  EXPECT_EQ(TypeOf(java_value), 0) << "left as it was";

  Value i;
  i.SetInt(3);
  // The engine value is valid here, so the refusal is due to the null target alone.
  EXPECT_FALSE(JNI_SetValue(env, nullptr, &i, "set value"));
  t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.NullPointerException");
  EXPECT_EQ(t.message, "set value");
}

using JavaText = JvmTest;

TEST_F(JavaText, CodePointsLeaveAsTheirLow16Bits) {
  // 0x1F600 leaves as 0xF600 and 0x10041 as 0x0041, which is the letter A: the upper bits are
  // dropped and no surrogate pair is made.
  const wchar_t chars[] = {L'a', 0x1F600, 0x10041, 0xFFFF};
  jstring s = NewJavaText(env, chars, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Units(env, s), (std::u16string{u'a', 0xF600, 0x0041, 0xFFFF}));
  std::wstring long_text(1000, L'\x20AC');
  jstring l = NewJavaText(env, long_text.c_str(), long_text.size());
  EXPECT_EQ(Units(env, l), std::u16string(1000, u'\u20AC'));
}

TEST_F(JavaText, ZeroCharacterIsRefusedWholeTextOtherwiseTaken) {
  // Starts with a text of its own, so the check after the refusal can tell that the output was not
  // touched.
  String out(L"before");
  // The zero is the last of the three characters, so the letters before it must not be delivered
  // as a shortened text.
  EXPECT_FALSE(GetJavaText(env, JavaString(env, std::u16string(u"ab\0", 3)), &out));
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.IllegalArgumentException");
  EXPECT_EQ(t.message, "[KUV: 20] Argument invalid.");
  EXPECT_TRUE(out == L"before");
  // Characters next to the marker's bytes pass whole.
  ASSERT_TRUE(GetJavaText(env, JavaString(env, u"\u00C0\u0080\u00C0"), &out));
  EXPECT_TRUE(out == L"\u00C0\u0080\u00C0");
}

TEST_F(JavaText, PathsJoinSurrogatePairs) {
  String out;
  // The lone surrogates are kept apart by a y, as 0xD800 directly before 0xDC00 would form a pair.
  ASSERT_TRUE(GetJavaPath(env, JavaString(env, u"/d/\U0001F600x\xD800y\xDC00"), &out));
  EXPECT_TRUE(out == L"/d/\U0001F600x\xD800y\xDC00") << "a pair joins, lone surrogates stay";
  // The same character that became one in the path stays two here, so the two conversions are not
  // interchangeable.
  ASSERT_TRUE(GetJavaText(env, JavaString(env, u"\U0001F600"), &out));
  EXPECT_EQ(out.Length(), 2u) << "names and values keep both surrogates";
}
