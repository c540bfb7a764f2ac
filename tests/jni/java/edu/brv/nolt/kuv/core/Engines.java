package edu.brv.nolt.kuv.core;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/** Engine instances and files for the tests. */
final class Engines {
    static final String NULL_HANDLE = "[KUV: 23] Native handle is null";

    private Engines() {
    }

    static KUV start(KUV.Config config) {
        KUV kuv = new KUV();
        kuv.handle = KUV.init_(config);
        return kuv;
    }

    static KUV.Config log(String setting) {
        KUV.Config config = new KUV.Config();
        config.log = setting;
        return config;
    }

    static String read(Path file) throws IOException {
        return Files.exists(file) ? new String(Files.readAllBytes(file), StandardCharsets.UTF_8) : "";
    }

    static int count(String text, String part) {
        int n = 0;
        for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1)) {
            ++n;
        }
        return n;
    }
}
