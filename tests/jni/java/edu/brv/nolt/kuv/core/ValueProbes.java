package edu.brv.nolt.kuv.core;

/** Values a well-behaved caller never makes, for the conversion tests. */
public final class ValueProbes {
    private ValueProbes() {
    }

    public static Value withType(final short type) {
        return new Value() {
            @Override
            public short getType() {
                return type;
            }
        };
    }

    public static Value throwingInt() {
        return new Value() {
            @Override
            public short getType() {
                return 1;
            }

            @Override
            public int getInt() {
                throw new ArithmeticException("probe");
            }
        };
    }
}
