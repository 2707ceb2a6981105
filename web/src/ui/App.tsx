export function App() {
  return (
    <main className="app-splash">
      <h1>Morvalen</h1>
    </main>
  );
}
