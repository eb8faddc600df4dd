// The game's scripts on Mono against the real plug-in and the real Linux platform: every exported
// function through P/Invoke, and the host messages arriving at the script object "iCloudManager"
// as typed events on the main thread.
//
//   mono MonoHostTests.exe <path of KavoMonoBridgeMac.bundle> entitled|unentitled
//
// Each run lays out its own Game.app in a fresh temporary home (the platform reads the
// application's entitlements once per process): "entitled" has the key-value store and a
// document container, "unentitled" neither. Prints "N passed, N failed" last and exits non-zero
// on a failure.

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class MonoHostTests
{
    const string Container = "iCloud.com.example.game";

    static int passed, failed;

    static void Check(bool condition, string what)
    {
        if (condition) ++passed;
        else
        {
            ++failed;
            Console.WriteLine("FAILED: " + what);
        }
    }

    static void CheckEqual<T>(T expected, T actual, string what)
    {
        Check(EqualityComparer<T>.Default.Equals(expected, actual),
              string.Format("{0}: expected <{1}>, got <{2}>", what, expected, actual));
    }

    // ---- The environment ----

    [DllImport("libc.so.6")]
    static extern int setenv([MarshalAs(UnmanagedType.LPUTF8Str)] string name,
                             [MarshalAs(UnmanagedType.LPUTF8Str)] string value, int overwrite);

    // The plug-in's message sender (C++ linkage): what the manager calls for every host message.
    [DllImport("iCloud", EntryPoint = "_Z16UnitySendMessagePKcS0_S0_")]
    static extern void UnitySendMessage([MarshalAs(UnmanagedType.LPUTF8Str)] string target,
                                        [MarshalAs(UnmanagedType.LPUTF8Str)] string method,
                                        [MarshalAs(UnmanagedType.LPUTF8Str)] string payload);

    static string Plist(string body)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
    }

    // Lays out Game.app in the home and points every setting there, before the first call into
    // the platform.
    static void LayOut(string home, string bridge, bool entitled)
    {
        string app = Path.Combine(home, "Game.app");
        Directory.CreateDirectory(Path.Combine(app, "Contents", "PlugIns"));
        File.WriteAllText(Path.Combine(app, "Contents", "Info.plist"),
                          Plist("<key>CFBundleIdentifier</key><string>com.example.game</string>" +
                                "<key>CFBundleExecutable</key><string>Game</string>"));
        File.WriteAllText(Path.Combine(app, "Contents", "Entitlements.plist"), Plist(entitled
            ? "<key>com.apple.developer.ubiquity-kvstore-identifier</key><string>TEAM.com.example.game</string>" +
              "<key>com.apple.developer.ubiquity-container-identifiers</key><array><string>" + Container + "</string></array>"
            : ""));
        File.Copy(bridge, Path.Combine(app, "Contents", "PlugIns", "KavoMonoBridgeMac.bundle"));
        setenv("HOME", home, 1);
        setenv("XDG_DATA_HOME", Path.Combine(home, "data"), 1);
        setenv("XDG_STATE_HOME", Path.Combine(home, "state"), 1);
        setenv("ICLOUD_ACCOUNT", Path.Combine(home, "account"), 1);
        setenv("ICLOUD_SYSTEM_LOG", Path.Combine(home, "system.log"), 1);
        setenv("ICLOUD_APP_BUNDLE", app, 1);
    }

    // ---- The game loop and what the script object raised ----

    static readonly iCloudManager manager = new iCloudManager();
    static readonly List<string[]> keyChanges = new List<string[]>();
    static readonly List<Document[]> lists = new List<Document[]>();
    static int entitlementEvents;
    static bool offMainThread;  // an event raised anywhere but on the main thread

    static void Subscribe()
    {
        manager.KeysChanged += keys => { offMainThread |= !ScriptHost.IsMainThread; keyChanges.Add(keys); };
        manager.DocumentsChanged += list => { offMainThread |= !ScriptHost.IsMainThread; lists.Add(list); };
        manager.EntitlementMissing += () => { offMainThread |= !ScriptHost.IsMainThread; ++entitlementEvents; };
        ScriptHost.AddObject(iCloudManager.ObjectName, manager);
    }

    // Runs frames until the condition holds; false after ten seconds.
    static bool RunUntil(Func<bool> done)
    {
        Stopwatch clock = Stopwatch.StartNew();
        while (!done())
        {
            if (clock.Elapsed.TotalSeconds > 10) return false;
            ScriptHost.RunFrame();
            Thread.Sleep(10);
        }
        return true;
    }

    static void RunFrames(int milliseconds)
    {
        Stopwatch clock = Stopwatch.StartNew();
        while (clock.ElapsedMilliseconds < milliseconds)
        {
            ScriptHost.RunFrame();
            Thread.Sleep(10);
        }
    }

    static Document? Find(Document[] list, string name)
    {
        foreach (Document d in list)
            if (d.Name == name) return d;
        return null;
    }

    static long ResidentKilobytes()
    {
        foreach (string line in File.ReadAllLines("/proc/self/status"))
            if (line.StartsWith("VmRSS:", StringComparison.Ordinal))
                return long.Parse(line.Substring(6).Trim().Split(' ')[0]);
        return -1;
    }

    // ---- The entitled application ----

    static void KeyValueStore()
    {
        Check(iCloudBinding._iCloudIsiCloudAvailable(), "the key-value store is available");
        Check(iCloudBinding._iCloudSynchronize(), "synchronize succeeds with the entitlement");

        // Non-ASCII text both ways, in keys and values.
        const string text = "Grüße, 世界 — 🎮";
        iCloudBinding._iCloudSetString(text, "ключ");
        CheckEqual(text, iCloudBinding._iCloudStringForKey("ключ"), "a non-ASCII text reads back");
        List<object> keys = Json.Parse(iCloudBinding._iCloudAllKeys()) as List<object>;
        Check(keys != null && keys.Contains("ключ"), "all keys holds the non-ASCII key");

        // Null text reads as "", and no value comes back as null.
        iCloudBinding._iCloudSetString("under the empty key", null);
        CheckEqual("under the empty key", iCloudBinding._iCloudStringForKey(""), "a null key is the empty key");
        iCloudBinding._iCloudSetString(null, "empty");
        CheckEqual("", iCloudBinding._iCloudStringForKey("empty"), "a null value stores the empty text");
        CheckEqual(null, iCloudBinding._iCloudStringForKey("missing"), "a missing text is null");
        Check(iCloudBinding._iCloudHasKey(null), "hasKey(null) finds the empty key");
        Check(!iCloudBinding._iCloudHasKey("missing"), "hasKey of a missing key is false");

        // Dictionaries as JSON, and the failure text.
        iCloudBinding._iCloudSetDictionary("{\"level\":3,\"naïve\":\"ü\",\"items\":[\"sword\"]}", "player");
        Dictionary<string, object> player = Json.Parse(iCloudBinding._iCloudDictionaryForKey("player")) as Dictionary<string, object>;
        Check(player != null && player["level"].Equals(3.0) && (string)player["naïve"] == "ü" &&
              ((List<object>)player["items"]).Count == 1, "a dictionary reads back");
        iCloudBinding._iCloudSetDictionary("{not json", "player");
        Check(iCloudBinding._iCloudDictionaryForKey("player").Contains("\"level\":3"), "malformed JSON keeps the saved dictionary");
        CheckEqual("[\"json serialization failed\"]", iCloudBinding._iCloudDictionaryForKey("missing"), "the failure text");
        CheckEqual("[\"json serialization failed\"]", iCloudBinding._iCloudDictionaryForKey("ключ"), "a text is no dictionary");

        // Numbers: the double comes back narrowed to a float.
        iCloudBinding._iCloudSetDouble(0.1, "volume");
        CheckEqual(0.1f, iCloudBinding._iCloudDoubleForKey("volume"), "the double reads back as a float");
        iCloudBinding._iCloudSetDouble(-2.5e10, "big");
        CheckEqual(-2.5e10f, iCloudBinding._iCloudDoubleForKey("big"), "a large double reads back as a float");
        CheckEqual(0f, iCloudBinding._iCloudDoubleForKey("ключ"), "a text is no number");
        iCloudBinding._iCloudSetInt(int.MinValue, "low");
        CheckEqual(int.MinValue, iCloudBinding._iCloudIntForKey("low"), "int32 min reads back");
        iCloudBinding._iCloudSetInt(-42, "coins");
        CheckEqual(-42, iCloudBinding._iCloudIntForKey("coins"), "an int reads back");

        // Booleans: a one-byte argument, a 32-bit result.
        iCloudBinding._iCloudSetBool(true, "done");
        Check(iCloudBinding._iCloudBoolForKey("done"), "true reads back");
        iCloudBinding._iCloudSetBool(false, "done");
        Check(!iCloudBinding._iCloudBoolForKey("done"), "false reads back");
        Check(iCloudBinding._iCloudHasKey("done"), "false is a stored value");

        iCloudBinding._iCloudRemoveObjectForKey("coins");
        Check(!iCloudBinding._iCloudHasKey("coins"), "a removed key is gone");
        iCloudBinding._iCloudRemoveAll();
        CheckEqual("[]", iCloudBinding._iCloudAllKeys(), "remove all leaves no key");
    }

    // The runtime frees every returned string: 100,000 calls leave the resident size where it was.
    static void ReturnedStringsAreFreed()
    {
        string value = new string('x', 1000) + "é";
        iCloudBinding._iCloudSetString(value, "long");
        for (int i = 0; i < 10000; ++i) iCloudBinding._iCloudStringForKey("long");  // warm up
        GC.Collect();
        long before = ResidentKilobytes();
        bool same = true;
        for (int i = 0; i < 100000; ++i)
        {
            same &= iCloudBinding._iCloudStringForKey("long").Length == value.Length;
            iCloudBinding._iCloudAllKeys();
        }
        GC.Collect();
        long after = ResidentKilobytes();
        Console.WriteLine("resident size over 100,000 calls of each of two string results: {0} kB before, {1} kB after", before, after);
        Check(same, "every returned string is whole");
        // Leaked, the 100,000 copies of a 1 kB text alone would add some 100 MB.
        Check(after - before < 16 * 1024, string.Format("returned strings are freed (grew {0} kB)", after - before));
        iCloudBinding._iCloudRemoveObjectForKey("long");
    }

    static void Documents(string home)
    {
        Check(RunUntil(() => lists.Count > 0), "the document list arrives after launch");
        if (lists.Count == 0) return;
        CheckEqual(0, lists[0].Length, "the new container is empty");
        Check(iCloudBinding._iCloudDocumentStoreAvailable(), "the document store is available");
        CheckEqual(Path.Combine(home, "data", "CloudPlatform", "Containers", Container),
                   iCloudBinding._iCloudDocumentsDirectory(), "the documents directory");

        // Add a save, see it listed as downloaded, evict it, see it in the cloud only.
        string work = Path.Combine(home, "work");
        Directory.CreateDirectory(Path.Combine(work, "saves"));
        Directory.SetCurrentDirectory(work);
        File.WriteAllText(Path.Combine(work, "saves", "slot1.sav"), "progress");
        DateTime added = DateTime.UtcNow;
        Check(iCloudBinding._iCloudAddFile("saves/slot1.sav"), "adding a save");
        Check(RunUntil(() => { Document? d = Find(lists[lists.Count - 1], "slot1.sav"); return d.HasValue && d.Value.IsDownloaded; }),
              "the save is listed as downloaded");
        Document? listed = Find(lists[lists.Count - 1], "slot1.sav");
        Check(listed.HasValue && Math.Abs((listed.Value.ChangeDate - added).TotalSeconds) < 60 &&
              listed.Value.ChangeDate.Kind == DateTimeKind.Utc, "the save's change date is when it was written");
        Check(iCloudBinding._iCloudIsFileInCloud("saves/slot1.sav"), "the save is in the cloud");
        Check(iCloudBinding._iCloudIsFileDownloaded("saves/slot1.sav"), "the save is downloaded");
        string local = Path.Combine(iCloudBinding._iCloudDocumentsDirectory(), "saves", "slot1.sav");
        // Eviction waits for the upload to land: ask until the local copy is gone.
        Check(RunUntil(() => { iCloudBinding._iCloudEvictFile("saves/slot1.sav"); return !File.Exists(local); }),
              "evicting removes the local copy");
        Check(RunUntil(() => { Document? d = Find(lists[lists.Count - 1], "slot1.sav"); return d.HasValue && !d.Value.IsDownloaded; }),
              "the evicted save is listed in the cloud only");
        Check(iCloudBinding._iCloudIsFileInCloud("saves/slot1.sav"), "the evicted save is still in the cloud");
    }

    // The Linux platform does not yet merge other devices' values while running, so nothing
    // posts the external change here: the message is sent through the plug-in's own sender, from
    // another thread as the store's watcher would, and travels the real path (main queue, bridge,
    // receiver, script object).
    static void KeyChanges()
    {
        Thread watcher = new Thread(() => UnitySendMessage(iCloudManager.ObjectName, "keyValueStoreDidChange", "[\"coins\",\"ключ\"]"));
        watcher.Start();
        watcher.Join();
        Check(RunUntil(() => keyChanges.Count > 0), "the key change arrives");
        Check(keyChanges.Count == 1 && keyChanges[0].Length == 2 && keyChanges[0][0] == "coins" && keyChanges[0][1] == "ключ",
              "the changed keys, in order");
    }

    // What a script object does with payloads it cannot read, and what the host does with a
    // script that throws: nothing escapes, later messages still arrive.
    static void BadPayloadsAndThrowingScripts()
    {
        int documentLists = lists.Count;
        manager.documentStoreUpdated("[{\"filename\":");
        manager.documentStoreUpdated("[" + new string('[', 100000) + new string(']', 100000) + "]");
        manager.keyValueStoreDidChange("[1,2]");
        CheckEqual(documentLists, lists.Count, "an unreadable payload raises nothing");

        Document[] partial = iCloudManager.ReadDocuments("[{},{\"filename\":\"a\"}]");
        Check(partial != null && partial.Length == 2 && partial[0].Name == null && partial[1].Name == "a" &&
              !partial[1].IsDownloaded, "entries that end early read as far as they go");

        KeysChangedHandler thrower = keys => { throw new InvalidOperationException("a faulty script"); };
        manager.KeysChanged += thrower;
        UnitySendMessage(iCloudManager.ObjectName, "keyValueStoreDidChange", "[\"a\"]");
        manager.KeysChanged -= thrower;
        UnitySendMessage(iCloudManager.ObjectName, "keyValueStoreDidChange", "[\"b\"]");
        Check(keyChanges.Count >= 2 && keyChanges[keyChanges.Count - 1][0] == "b", "messages arrive after a script threw");
    }

    // ---- The application without entitlements ----

    static void WithoutEntitlements()
    {
        iCloudBinding._iCloudSetString("kept locally", "k");
        Check(!iCloudBinding._iCloudSynchronize(), "synchronize fails without the entitlement");
        // Sent on the main thread before _iCloudSynchronize returned.
        CheckEqual(1, entitlementEvents, "EntitlementMissing is raised");
        CheckEqual("kept locally", iCloudBinding._iCloudStringForKey("k"), "the value stays on this machine");
        RunFrames(500);
        Check(!iCloudBinding._iCloudDocumentStoreAvailable(), "no document store without a container");
        CheckEqual("", iCloudBinding._iCloudDocumentsDirectory(), "no documents directory");
        CheckEqual(0, lists.Count, "no document list");
    }

    static int Main(string[] args)
    {
        if (args.Length != 2 || (args[1] != "entitled" && args[1] != "unentitled"))
        {
            Console.Error.WriteLine("usage: MonoHostTests.exe <KavoMonoBridgeMac.bundle> entitled|unentitled");
            return 2;
        }
        bool entitled = args[1] == "entitled";
        string home = Path.Combine(Path.GetTempPath(), "icloud-mono-" + Guid.NewGuid().ToString("N"));
        try
        {
            LayOut(home, args[0], entitled);
            Subscribe();
            Check(ScriptHost.Start(), "the host connects to the bridge");
            if (entitled)
            {
                KeyValueStore();
                ReturnedStringsAreFreed();
                Documents(home);
                KeyChanges();
                BadPayloadsAndThrowingScripts();
            }
            else
            {
                WithoutEntitlements();
            }
            Check(!offMainThread, "every event is raised on the main thread");
            ScriptHost.Stop();
        }
        catch (Exception e)
        {
            Check(false, "unexpected exception: " + e);
        }
        finally
        {
            Directory.SetCurrentDirectory(Path.GetTempPath());
            try { Directory.Delete(home, true); } catch (IOException) { }
        }
        Console.WriteLine("{0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }
}
