// The host loop of a game whose scripts run on Mono: it keeps the script objects by name, takes
// the plug-in's host messages from the bridge bundle and delivers each to the script object of
// its target name by calling the method of its method name with the payload, as an engine's
// message sending does, and drives the platform's main queue once per frame.
//
//   ScriptHost.AddObject(iCloudManager.ObjectName, manager);
//   ScriptHost.Start();              // once, on the main thread, before the first _iCloud… call
//   while (running) ScriptHost.RunFrame();
//
// The bridge is the file Contents/PlugIns/KavoMonoBridgeMac.bundle of the application folder,
// which is ICLOUD_APP_BUNDLE or else the enclosing "*.app" folder of the entry assembly. It is
// opened by path with dlopen, which returns the copy the plug-in loads (or will load: the same
// file is mapped once), and its KavoMonoBridgeSetReceiver is called through a delegate made from
// the dlsym'd pointer: a DllImport cannot name a library whose path is only known at run time.

using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

public static class ScriptHost
{
    // ---- The platform library's host interface ----

    const string Platform = "CloudPlatform";

    [DllImport(Platform)]
    static extern int PlatformRunMainQueue();

    [DllImport(Platform)]
    static extern int PlatformMainQueueFileDescriptor();

    [DllImport(Platform)]
    static extern void PlatformPostApplicationDidFinishLaunching();

    // ---- The dynamic loader ----

    const int RTLD_NOW = 2;

    [DllImport("libdl.so.2")]
    static extern IntPtr dlopen([MarshalAs(UnmanagedType.LPUTF8Str)] string path, int flags);

    [DllImport("libdl.so.2")]
    static extern IntPtr dlsym(IntPtr handle, [MarshalAs(UnmanagedType.LPUTF8Str)] string name);

    // The loader's own buffer: read as a pointer, never handed to the marshaller, which would
    // free it.
    [DllImport("libdl.so.2")]
    static extern IntPtr dlerror();

    // ---- The bridge ----

    // KavoMonoBridgeReceiver: three borrowed UTF-8 texts, each possibly null, valid during the
    // call only; they are copied into managed strings before anything else happens.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void Receiver(IntPtr target, IntPtr method, IntPtr param);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void SetReceiver(Receiver receiver);

    // Referenced for as long as it is registered, so the collector never takes the native thunk
    // the bridge calls.
    static readonly Receiver receiver = Receive;
    static SetReceiver setReceiver;

    static readonly Dictionary<string, object> objects = new Dictionary<string, object>();
    static int mainThread = -1;

    // Messages that arrived off the main thread, delivered on the next frame.
    static readonly Queue<string[]> pending = new Queue<string[]>();

    public static bool IsMainThread
    {
        get { return Thread.CurrentThread.ManagedThreadId == mainThread; }
    }

    // The script object messages to `name` go to; null removes it.
    public static void AddObject(string name, object script)
    {
        if (script == null) objects.Remove(name);
        else objects[name] = script;
    }

    // Registers the receiver with the bridge and posts the launch notification. The thread that
    // calls it is the main thread, and must be the process's initial one (where Mono runs Main).
    // Returns false when the bridge cannot be loaded: the plug-in still works, its messages are
    // lost.
    public static bool Start()
    {
        mainThread = Thread.CurrentThread.ManagedThreadId;
        bool bridged = ConnectBridge();
        PlatformPostApplicationDidFinishLaunching();
        PlatformRunMainQueue();
        return bridged;
    }

    // One frame: runs the platform's main queue (document lists, messages sent from other threads)
    // and delivers what arrived off the main thread. Returns the number of tasks and messages.
    public static int RunFrame()
    {
        int ran = PlatformRunMainQueue();
        while (true)
        {
            string[] message;
            lock (pending)
            {
                if (pending.Count == 0) break;
                message = pending.Dequeue();
            }
            SendMessage(message[0], message[1], message[2]);
            ++ran;
        }
        return ran;
    }

    // Polls readable while platform work waits on the main queue, for a loop that sleeps.
    public static int MainQueueFileDescriptor
    {
        get { return PlatformMainQueueFileDescriptor(); }
    }

    // Unregisters the receiver; later messages are dropped.
    public static void Stop()
    {
        if (setReceiver != null) setReceiver(null);
    }

    // Calls the method `method` of the script object `target` with `param` (or with nothing, if
    // the method takes no argument). A missing object or method is reported on the console; an
    // exception a script throws is reported and goes no further, as an engine does.
    public static void SendMessage(string target, string method, string param)
    {
        object script;
        if (target == null || method == null || !objects.TryGetValue(target, out script))
        {
            Console.Error.WriteLine("ScriptHost: no script object \"{0}\" for message {1}", target, method);
            return;
        }
        const BindingFlags flags = BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic;
        MethodInfo withParam = script.GetType().GetMethod(method, flags, null, new[] { typeof(string) }, null);
        MethodInfo bare = withParam == null ? script.GetType().GetMethod(method, flags, null, Type.EmptyTypes, null) : null;
        if (withParam == null && bare == null)
        {
            Console.Error.WriteLine("ScriptHost: {0} has no method {1}", target, method);
            return;
        }
        try
        {
            if (withParam != null) withParam.Invoke(script, new object[] { param });
            else bare.Invoke(script, null);
        }
        catch (TargetInvocationException e)
        {
            Console.Error.WriteLine("ScriptHost: {0}.{1} threw {2}", target, method, e.InnerException);
        }
    }

    // Where the host messages arrive. No exception may leave it: it returns into native code.
    static void Receive(IntPtr target, IntPtr method, IntPtr param)
    {
        try
        {
            string t = Utf8(target), m = Utf8(method), p = Utf8(param);
            if (IsMainThread)
            {
                SendMessage(t, m, p);
                return;
            }
            lock (pending) pending.Enqueue(new[] { t, m, p });
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("ScriptHost: a host message failed: {0}", e);
        }
    }

    static string Utf8(IntPtr text)
    {
        if (text == IntPtr.Zero) return null;
        int length = 0;
        while (Marshal.ReadByte(text, length) != 0) ++length;
        byte[] bytes = new byte[length];
        Marshal.Copy(text, bytes, 0, length);
        return Encoding.UTF8.GetString(bytes);
    }

    static bool ConnectBridge()
    {
        string app = ApplicationFolder();
        if (app == null)
        {
            Console.Error.WriteLine("ScriptHost: no application folder (set ICLOUD_APP_BUNDLE); host messages will not arrive");
            return false;
        }
        string path = Path.Combine(app, "Contents", "PlugIns", "KavoMonoBridgeMac.bundle");
        IntPtr handle = dlopen(path, RTLD_NOW);
        IntPtr symbol = handle == IntPtr.Zero ? IntPtr.Zero : dlsym(handle, "KavoMonoBridgeSetReceiver");
        if (symbol == IntPtr.Zero)
        {
            Console.Error.WriteLine("ScriptHost: no bridge, host messages will not arrive: {0}", Utf8(dlerror()));
            return false;
        }
        setReceiver = (SetReceiver)Marshal.GetDelegateForFunctionPointer(symbol, typeof(SetReceiver));
        setReceiver(receiver);
        return true;
    }

    static string ApplicationFolder()
    {
        string setting = Environment.GetEnvironmentVariable("ICLOUD_APP_BUNDLE");
        if (!string.IsNullOrEmpty(setting)) return setting;
        Assembly entry = Assembly.GetEntryAssembly();
        for (string dir = entry == null ? null : Path.GetDirectoryName(entry.Location); !string.IsNullOrEmpty(dir);
             dir = Path.GetDirectoryName(dir))
        {
            if (dir.EndsWith(".app", StringComparison.Ordinal)) return dir;
        }
        return null;
    }
}
