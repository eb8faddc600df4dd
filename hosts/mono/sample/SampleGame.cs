// A sample game whose scripts run on Mono, played on two devices of one account:
//
//   mono SampleGame.exe save      device A: saves progress values and a save document, ends
//   mono SampleGame.exe receive   device B: waits for them, downloads the save, prints them, ends
//
// Both run with the application folder in ICLOUD_APP_BUNDLE and the two libraries on
// LD_LIBRARY_PATH; each device has its own HOME and ICLOUD_DEVICE, both the same ICLOUD_ACCOUNT.
// Start the receiver first: it prints "waiting for device A" once it listens. Every wait runs
// the game's frames, woken by the platform's main queue, until what it waits for arrived or its
// deadline passed. Exit status: 0 when everything arrived (or was saved), 1 otherwise, 2 for a
// wrong argument.

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

static class SampleGame
{
    const string Container = "iCloud.com.example.game";
    const string SaveName = "slot1.sav";
    const string DictionaryFailure = "[\"json serialization failed\"]";
    static readonly string[] ProgressKeys = { "player", "level", "progress" };

    static readonly iCloudManager manager = new iCloudManager();
    static Stopwatch clock;
    static string device = "this device";

    static void Say(string format, params object[] args)
    {
        Console.WriteLine("[" + device + "] " + string.Format(CultureInfo.InvariantCulture, format, args));
    }

    // ---- The game loop ----

    [StructLayout(LayoutKind.Sequential)]
    struct PollFd
    {
        public int fd;
        public short events;
        public short revents;
    }

    const short POLLIN = 1;

    [DllImport("libc.so.6", SetLastError = true)]
    static extern int poll(ref PollFd fds, UIntPtr count, int timeout);

    // Runs frames until `done` holds or `seconds` passed; false on the deadline. A frame starts
    // as soon as the main queue has work (every host message comes through it) and at least
    // every 50 ms, for conditions no message announces.
    static bool RunUntil(Func<bool> done, double seconds)
    {
        Stopwatch waited = Stopwatch.StartNew();
        PollFd queue = new PollFd { fd = ScriptHost.MainQueueFileDescriptor, events = POLLIN };
        while (true)
        {
            ScriptHost.RunFrame();
            if (done()) return true;
            double left = seconds * 1000 - waited.Elapsed.TotalMilliseconds;
            if (left <= 0) return false;
            queue.revents = 0;
            poll(ref queue, (UIntPtr)1, (int)Math.Ceiling(Math.Min(left, 50)));
        }
    }

    // ---- Values in words ----

    // A value of the store as a person reads it: a text in quotes, a number, a dictionary as its
    // entries.
    static string ValueInWords(string key)
    {
        if (!iCloudBinding._iCloudHasKey(key)) return "removed";
        string text = iCloudBinding._iCloudStringForKey(key);
        if (text != null) return "\"" + text + "\"";
        string json = iCloudBinding._iCloudDictionaryForKey(key);
        if (json != DictionaryFailure) return InWords(Json.Parse(json));
        double number = iCloudBinding._iCloudDoubleForKey(key);
        int whole = iCloudBinding._iCloudIntForKey(key);
        return whole == number ? whole.ToString(CultureInfo.InvariantCulture) : number.ToString("G", CultureInfo.InvariantCulture);
    }

    static string InWords(object value)
    {
        if (value == null) return "nothing";
        if (value is string) return "\"" + value + "\"";
        if (value is bool) return (bool)value ? "yes" : "no";
        if (value is double) return ((double)value).ToString("G", CultureInfo.InvariantCulture);
        List<object> array = value as List<object>;
        if (array != null) return "[" + string.Join(", ", array.ConvertAll(InWords)) + "]";
        List<string> entries = new List<string>();
        foreach (KeyValuePair<string, object> entry in (Dictionary<string, object>)value)
            entries.Add(entry.Key + " " + InWords(entry.Value));
        return "{" + string.Join(", ", entries) + "}";
    }

    static string Listing(Document[] list)
    {
        if (list.Length == 0) return "no documents";
        List<string> items = new List<string>();
        foreach (Document d in list) items.Add(d.ToString());
        return (list.Length == 1 ? "1 document: " : list.Length + " documents: ") + string.Join("; ", items);
    }

    static Document? Find(Document[] list, string name)
    {
        foreach (Document d in list)
            if (d.Name == name) return d;
        return null;
    }

    // ---- Device A: saves ----

    static int Save()
    {
        Document[] latest = null;
        manager.DocumentsChanged += list => latest = list;
        ScriptHost.Start();
        Say("launched; saving the game");

        iCloudBinding._iCloudSetString("Zoë Ångström", "player");
        iCloudBinding._iCloudSetInt(4, "level");
        iCloudBinding._iCloudSetDictionary(
            "{\"chapter\":\"Forêt des Lumières\",\"coins\":120,\"checkpoints\":[\"gate\",\"bridge\"]}", "progress");
        bool synchronized = iCloudBinding._iCloudSynchronize();
        foreach (string key in ProgressKeys) Say("saved {0} = {1}", key, ValueInWords(key));
        Say(synchronized ? "synchronized the key-value store" : "could not synchronize the key-value store");

        // The save file is written in the game's own folder, then moved into the cloud documents.
        if (!RunUntil(() => latest != null, 10))
        {
            Say("the document folder never listed its documents");
            return 1;
        }
        string saves = Path.Combine(Environment.GetEnvironmentVariable("HOME") ?? ".", "saves");
        Directory.CreateDirectory(saves);
        Directory.SetCurrentDirectory(saves);
        string content = "Save slot 1 — Zoë Ångström, level 4, Forêt des Lumières, 120 coins";
        File.WriteAllText(SaveName, content + "\n", new UTF8Encoding(false));
        if (!iCloudBinding._iCloudAddFile(SaveName))
        {
            Say("could not add {0} to the cloud documents", SaveName);
            return 1;
        }
        Say("added {0} ({1} bytes) to the cloud documents", SaveName, Encoding.UTF8.GetByteCount(content) + 1);

        // A game's scripts cannot see an upload end; the sample waits for the copy to appear in
        // the account folder, which is what the user's other machines receive, so that it does not
        // end (and stop the upload) too early.
        string cloudCopy = Path.Combine(AccountFolder(), "containers", Container, SaveName);
        bool uploaded = RunUntil(() => File.Exists(cloudCopy) && new FileInfo(cloudCopy).Length > 0, 30);
        Say(uploaded ? "{0} has reached the cloud" : "{0} did not reach the cloud in 30 s", SaveName);
        ScriptHost.Stop();
        return synchronized && uploaded ? 0 : 1;
    }

    static string AccountFolder()
    {
        string account = Environment.GetEnvironmentVariable("ICLOUD_ACCOUNT");
        if (!string.IsNullOrEmpty(account)) return account;
        string data = Environment.GetEnvironmentVariable("XDG_DATA_HOME");
        if (string.IsNullOrEmpty(data)) data = Path.Combine(Environment.GetEnvironmentVariable("HOME") ?? ".", ".local", "share");
        return Path.Combine(data, "CloudAccount");
    }

    // ---- Device B: receives ----

    static int Receive(double deadline)
    {
        HashSet<string> arrived = new HashSet<string>();
        Document[] latest = null;
        bool downloadAsked = false;
        string saveContent = null;

        manager.KeysChanged += keys =>
        {
            Say("keyValueStoreDidChange: another device changed {0} {1}", keys.Length == 1 ? "key" : "keys", string.Join(", ", keys));
            foreach (string key in keys)
            {
                Say("  {0} is now {1}", key, ValueInWords(key));
                arrived.Add(key);
            }
        };
        manager.DocumentsChanged += list =>
        {
            latest = list;
            Say("documentStoreUpdated: the cloud documents hold {0}", Listing(list));
            Document? save = Find(list, SaveName);
            if (!save.HasValue || saveContent != null) return;
            if (!save.Value.IsDownloaded)
            {
                if (downloadAsked) return;
                downloadAsked = true;
                // Asking whether it is downloaded starts the download; the list reports its end.
                if (!iCloudBinding._iCloudIsFileDownloaded(SaveName))
                {
                    Say("  {0} is not on this machine yet: downloading it", SaveName);
                    return;
                }
            }
            saveContent = File.ReadAllText(Path.Combine(iCloudBinding._iCloudDocumentsDirectory(), SaveName), Encoding.UTF8).TrimEnd('\n');
            Say("  {0} is downloaded; it reads: {1}", SaveName, saveContent);
        };
        manager.EntitlementMissing += () => Say("entitlementsMissing: this game has no key-value store entitlement");

        ScriptHost.Start();
        if (!RunUntil(() => latest != null, 10))
        {
            Say("the document folder never listed its documents");
            return 1;
        }
        string[] keysHeld = iCloudManager.ReadKeys(iCloudBinding._iCloudAllKeys()) ?? new string[0];
        Say("launched; the key-value store holds {0}", keysHeld.Length == 0 ? "no values" : string.Join(", ", keysHeld));
        Say("waiting up to {0} s for device A", deadline);

        bool done = RunUntil(() => saveContent != null && arrived.IsSupersetOf(ProgressKeys), deadline);
        ScriptHost.Stop();
        if (!done)
        {
            List<string> missing = new List<string>();
            foreach (string key in ProgressKeys)
                if (!arrived.Contains(key)) missing.Add(key);
            if (saveContent == null) missing.Add(SaveName);
            Say("gave up after {0} s; never arrived: {1}", deadline, string.Join(", ", missing));
            return 1;
        }
        Say("everything device A saved has arrived: {0} values and {1}", ProgressKeys.Length, SaveName);
        return 0;
    }

    static int Main(string[] args)
    {
        clock = Stopwatch.StartNew();
        // The values hold text beyond ASCII: written as UTF-8 whatever the locale says (a fresh
        // machine may have none, where Mono would write "?" for each such character).
        Console.OutputEncoding = new UTF8Encoding(false);
        double deadline = 30;
        if (args.Length < 1 || args.Length > 2 || (args[0] != "save" && args[0] != "receive") ||
            (args.Length == 2 && !double.TryParse(args[1], NumberStyles.Float, CultureInfo.InvariantCulture, out deadline)))
        {
            Console.Error.WriteLine("usage: SampleGame.exe save | receive [deadline in seconds, default 30]");
            return 2;
        }
        device = Environment.GetEnvironmentVariable("ICLOUD_DEVICE") ?? args[0];
        ScriptHost.AddObject(iCloudManager.ObjectName, manager);
        int status = args[0] == "save" ? Save() : Receive(deadline);
        Say("ends after {0:0.00} s", clock.Elapsed.TotalSeconds);
        return status;
    }
}
