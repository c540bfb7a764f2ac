package edu.brv.nolt.kuv.core;

/** Run in a separate virtual machine: reports whether the library loads. */
public final class LoadProbe {
    private LoadProbe() {
    }

    public static void main(String[] args) {
        for (String attempt : new String[] {"first", "second"}) {
            try {
                System.out.println(attempt + " usable: " + new KUV().getVersion_());
            } catch (Throwable t) {
                System.out.println(attempt + " refused: " + t);
            }
        }
    }
}
