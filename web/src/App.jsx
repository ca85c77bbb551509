import I18n from './I18n';

// The dashboard's root. For now it draws the page frame with its first divider; the status strip,
// the settings state and the cloud panel come into it here.
export default function App() {
  return (
    <div
      className="bg-repeat bg-base-200 p-6 w-full h-screen"
      style={{
        backgroundImage:
          'radial-gradient(hsl(var(--bc) / 0.2) 0.5px, hsl(var(--b2)) 0.5px)',
        backgroundSize: '5px 5px',
      }}
    >
      <div className="h-full overflow-y-auto">
        <div className="divider mt-0">{I18n.get('Main')}</div>
      </div>
    </div>
  );
}
