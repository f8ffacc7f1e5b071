export function App() {
  return (
    <main>
      <h1>Vir-Evazove</h1>
    </main>
  );
}
