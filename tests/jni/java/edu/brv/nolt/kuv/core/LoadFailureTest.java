package edu.brv.nolt.kuv.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Enumeration;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The load hook refuses a class path that lacks one class of its table. */
class LoadFailureTest {
    private static final String MISSING = "edu/brv/nolt/kuv/core/Graph$AttributeStats";

    @Test
    void loadFailsInAMachineWithoutAttributeStats(@TempDir Path dir) throws Exception {
        Path classes = dir.resolve("classes");
        try (JarFile jar = new JarFile(System.getProperty("kuv.jar"))) {
            Enumeration<JarEntry> entries = jar.entries();
            while (entries.hasMoreElements()) {
                JarEntry e = entries.nextElement();
                if (e.isDirectory() || e.getName().equals(MISSING + ".class")) {
                    continue;
                }
                Path target = classes.resolve(e.getName());
                Files.createDirectories(target.getParent());
                try (InputStream in = jar.getInputStream(e)) {
                    Files.copy(in, target);
                }
            }
        }
        String probeJar = Paths.get(LoadProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                .toString();
        ProcessBuilder pb = new ProcessBuilder(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classes + java.io.File.pathSeparator + probeJar,
                LoadProbe.class.getName());
        pb.redirectErrorStream(true);
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor());
        // Shown so that the run's checks see the child's complaints too.
        System.out.print(out);
        assertTrue(out.contains("first refused: java.lang.NoClassDefFoundError: " + MISSING), out);
        assertTrue(out.contains("second refused:"), out);
        assertTrue(!out.contains("usable"), out);
    }
}
