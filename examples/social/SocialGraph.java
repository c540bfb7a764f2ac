package social;

import edu.brv.nolt.kuv.core.DbGraph;
import edu.brv.nolt.kuv.core.Graph;
import edu.brv.nolt.kuv.core.GraphPool;
import edu.brv.nolt.kuv.core.KUV;
import edu.brv.nolt.kuv.core.Objects;
import edu.brv.nolt.kuv.core.Session;
import edu.brv.nolt.kuv.core.Value;
import edu.brv.nolt.kuv.core.Values;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * A small social graph: people who know each other. Creates a database,
 * defines a node type and an edge type with a unique, an indexed and a basic
 * attribute, loads a few thousand nodes and edges, queries them and closes
 * everything.
 *
 * Usage: SocialGraph [directory] (the database file social.kuv goes there;
 * by default into a new temporary directory).
 */
public final class SocialGraph {
    static final int PEOPLE = 3000;
    static final String[] NAMES = {"ann", "bob", "carla", "dmitri", "eve", "farid", "gina", "hugo", "ines", "jon"};

    // Attribute kinds and data types, as the engine numbers them.
    static final short BASIC = 0;
    static final short UNIQUE = 1;
    static final short INDEXED = 2;
    static final short INT = 1;
    static final short STRING = 2;
    static final short DOUBLE = 3;
    // Select operations and directions.
    static final short EQUAL = 3;
    static final short CONTAINS = 7;
    static final short OUTGOING = 2;
    static final short ASCENDING = 1;

    private SocialGraph() {
    }

    public static void main(String[] args) throws Exception {
        Path dir = args.length > 0 ? Paths.get(args[0]) : Files.createTempDirectory("social");
        Files.createDirectories(dir);
        Path file = dir.resolve("social.kuv");
        Files.deleteIfExists(file);
        run(file, System.out);
    }

    static void run(Path file, PrintStream out) {
        KUV kuv = new KUV();
        kuv.handle = KUV.init_(null);
        GraphPool db = kuv.create_(file.toString(), null);
        Session s = db.newSession_();
        DbGraph g = s.getDbGraph_();
        out.println("Created " + file.getFileName() + " (alias " + db.getAlias_() + ", engine " + kuv.getVersion_() + ")");

        // Schema: people with a unique email, an indexed age and a basic
        // biography; "knows" edges, directed, with a basic weight.
        int person = g.newNodeType_(s, "person");
        int knows = g.newEdgeType_(s, "knows", true, true);
        long email = g.newAttribute_(s, person, "email", STRING, UNIQUE);
        long age = g.newAttribute_(s, person, "age", INT, INDEXED);
        long bio = g.newAttribute_(s, person, "bio", STRING, BASIC);
        long weight = g.newAttribute_(s, knows, "weight", DOUBLE, BASIC);

        // Data, in one transaction.
        s.beginTx_();
        long[] people = new long[PEOPLE];
        for (int i = 0; i < PEOPLE; ++i) {
            people[i] = g.newNode_(s, person);
            g.setAttribute_(s, people[i], email, new Value().setString(emailOf(i)));
            g.setAttribute_(s, people[i], age, new Value().setInt(18 + (i * 37) % 61));
            g.setAttribute_(s, people[i], bio, new Value().setString("Person number " + i));
        }
        int edges = 0;
        for (int i = 0; i < PEOPLE; ++i) {
            for (int k = 1; k <= 3; ++k) {
                int j = (i * 31 + k * 97) % PEOPLE;
                if (j == i) {
                    continue;
                }
                long e = g.newEdge_(s, people[i], people[j], knows);
                g.setAttribute_(s, e, weight, new Value().setDouble(((i + j) % 10) / 2.0));
                ++edges;
            }
        }
        s.commitTx_();
        out.println("Loaded " + g.nodes_(s) + " people and " + g.edges_(s) + " knows edges (" + edges + " made)");

        // Selection by value and by substring.
        Objects aged30 = g.select_(s, age, EQUAL, new Value().setInt(30));
        out.println("People aged 30: " + aged30.size_(s));
        aged30.release_(s);
        Objects matching = g.select_(s, email, CONTAINS, new Value().setString("a.1"));
        out.println("Emails containing \"a.1\": " + matching.size_(s) + ", the first " + emailOf(g, s, email, matching.first_(s)));
        matching.release_(s);

        // The people one person knows.
        long someone = people[2];
        Objects known = g.neighbors_(s, someone, knows, OUTGOING);
        List<String> names = new ArrayList<>();
        Objects.Iterator it = known.iterator_(s);
        while (it.hasNext_()) {
            names.add(emailOf(g, s, email, it.next_()));
        }
        it.release_(s);
        known.release_(s);
        out.println(emailOf(g, s, email, someone) + " knows " + String.join(", ", names));

        // Every distinct age, ascending, with how many people have it.
        Values ages = g.getValues_(s, age, ASCENDING);
        StringBuilder line = new StringBuilder("Ages:");
        while (ages.hasNext_(s)) {
            Value v = ages.next_(s);
            long n = g.getAttributeIntervalCount_(s, age, v, true, v, true);
            line.append(' ').append(v.getInt()).append('x').append(n);
        }
        line.append(" (").append(ages.count_(s)).append(" distinct)");
        ages.release_(s);
        out.println(line);

        Graph.AttributeStats st = g.getAttributeStats_(s, age, false);
        out.println(String.format(Locale.ROOT,
                "Age statistics: %d people, %d without an age, %d distinct, min %d, max %d, mode %d (%d people),"
                        + " mean %.3f, variance %.3f, median %.1f",
                st.total, st.nil, st.distinct, st.min.getInt(), st.max.getInt(), st.mode.getInt(), st.modeCount,
                st.mean, st.variance, st.median));

        s.release_();
        db.release_();
        kuv.release_();
        out.println("Closed");
    }

    static String emailOf(int i) {
        return NAMES[i % NAMES.length] + "." + i + "@example.org";
    }

    static String emailOf(Graph g, Session s, long email, long oid) {
        Value v = new Value();
        g.getAttribute_(s, oid, email, v);
        return v.getString();
    }
}
