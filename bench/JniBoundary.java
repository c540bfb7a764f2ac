import edu.brv.nolt.kuv.core.DbGraph;
import edu.brv.nolt.kuv.core.GraphPool;
import edu.brv.nolt.kuv.core.KUV;
import edu.brv.nolt.kuv.core.Session;
import edu.brv.nolt.kuv.core.Value;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.Locale;
import java.util.stream.Stream;

/**
 * The Java half of the boundary's cost (bench/jni_boundary.sh): the calls of
 * bench/jni_boundary_bench.cpp made through the natives, on the same data,
 * 200,000 each on a fresh database. A first round warms the virtual machine
 * up; of the three rounds after it the fastest counts. Prints one line per
 * native: its name and nanoseconds per call.
 */
public final class JniBoundary {
    static final int CALLS = 200000;

    private JniBoundary() {
    }

    /** A fresh database with one node type, as the native side makes it. */
    static final class Db implements AutoCloseable {
        final Path dir;
        final KUV kuv = new KUV();
        final GraphPool db;
        final Session s;
        final DbGraph g;
        final int type;

        Db() throws IOException {
            dir = Files.createTempDirectory("kuvjni");
            KUV.Config c = new KUV.Config();
            c.poolPersistentMinSize = 64;
            c.poolPersistentMaxSize = 16384;
            c.cacheMaxSize = 2048;
            kuv.handle = KUV.init_(c);
            db = kuv.create_(dir.resolve("boundary.kuv").toString(), null);
            s = db.newSession_();
            g = s.getDbGraph_();
            type = g.newNodeType_(s, "node");
        }

        long[] nodes(int n) {
            long[] nodes = new long[n];
            for (int i = 0; i < n; ++i) {
                nodes[i] = g.newNode_(s, type);
            }
            return nodes;
        }

        @Override
        public void close() throws IOException {
            s.release_();
            db.release_();
            kuv.release_();
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }

    static long sink;

    static double newNode() throws IOException {
        try (Db d = new Db()) {
            long start = System.nanoTime();
            for (int i = 0; i < CALLS; ++i) {
                sink += d.g.newNode_(d.s, d.type);
            }
            return (System.nanoTime() - start) / (double) CALLS;
        }
    }

    static double newEdge() throws IOException {
        try (Db d = new Db()) {
            int edgeType = d.g.newEdgeType_(d.s, "edge", true, false);
            long[] nodes = d.nodes(CALLS + 1);
            long start = System.nanoTime();
            for (int i = 0; i < CALLS; ++i) {
                sink += d.g.newEdge_(d.s, nodes[i], nodes[i + 1], edgeType);
            }
            return (System.nanoTime() - start) / (double) CALLS;
        }
    }

    static double setAttribute() throws IOException {
        try (Db d = new Db()) {
            long attribute = d.g.newAttribute_(d.s, d.type, "value", (short) 1, (short) 0);
            long[] nodes = d.nodes(CALLS);
            Value v = new Value();
            long start = System.nanoTime();
            for (int i = 0; i < CALLS; ++i) {
                d.g.setAttribute_(d.s, nodes[i], attribute, v.setInt(i));
            }
            return (System.nanoTime() - start) / (double) CALLS;
        }
    }

    static double getAttribute() throws IOException {
        try (Db d = new Db()) {
            long attribute = d.g.newAttribute_(d.s, d.type, "value", (short) 1, (short) 0);
            long[] nodes = d.nodes(CALLS);
            Value v = new Value();
            for (int i = 0; i < CALLS; ++i) {
                d.g.setAttribute_(d.s, nodes[i], attribute, v.setInt(i));
            }
            long start = System.nanoTime();
            for (int i = 0; i < CALLS; ++i) {
                d.g.getAttribute_(d.s, nodes[i], attribute, v);
                sink += v.getInt();
            }
            return (System.nanoTime() - start) / (double) CALLS;
        }
    }

    interface Run {
        double ns() throws IOException;
    }

    public static void main(String[] args) throws IOException {
        String[] names = {"newNode_", "newEdge_", "setAttribute_", "getAttribute_"};
        Run[] runs = {JniBoundary::newNode, JniBoundary::newEdge, JniBoundary::setAttribute, JniBoundary::getAttribute};
        double[] best = new double[runs.length];
        java.util.Arrays.fill(best, Double.MAX_VALUE);
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < runs.length; ++i) {
                double ns = runs[i].ns();
                if (round > 0) {
                    best[i] = Math.min(best[i], ns);
                }
            }
        }
        for (int i = 0; i < runs.length; ++i) {
            System.out.println(String.format(Locale.ROOT, "%s %.1f", names[i], best[i]));
        }
        if (sink == 42) {
            System.out.println();
        }
    }
}
